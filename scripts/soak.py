#!/usr/bin/env python3
"""Soak: many upgrades against fresh simulators, each with its own faults.

Every run starts its own iap-devsim (the package's primary device) on a
private virtual bus, its three targets holding distinct old firmware, draws
one kind of run with random parameters and runs `kez-iaptool upgrade`
(sometimes with --json). The kinds: a clean run; one device fault (busy,
silent, refused, late, garbled, cut short, vanishing); two device faults at
once; busy replies, then another fault; the simulator killed at a random
moment; one or two signals to the tool; a second raw client on the device's
socket (one device-information frame for another target, or polling
throughout; with and without --force, before and after the tool starts); a
second library user searching and erasing in a loop; the device vanishing and
coming back at another port (the tool is run again, as a person would); a
file-size limit with --trace and/or --record; a --json reader that stalls
(sometimes with a signal during the stall); a low descriptor limit.

What every run checks, for the tool's every run:
  - exit 0 only when every target's flash holds exactly its image;
  - every target the tool reports upgraded (summary line, --json) holds its
    image, whatever another program did;
  - once the tool erased or wrote a target, a failure is exit 1 (130 when a
    signal was sent), never another status; exit 8 (record lost) only with
    --record and every target's flash holding its image; no usage error ever;
  - every target it left erased or half written is named with its recovery
    (a raw writer behind its back may damage targets it did not report
    upgraded: those need not be named);
  - no run lasts past a generous bound; nothing dies by a signal that was not
    sent to it (SIGXFSZ included);
  - every non-zero exit carries a message; every --json stream parses and
    ends with a result whose exit_status is the process's;
  - another program holding the device when the tool starts without --force
    is refused as "in use" (exit 5) before anything is changed;
  - a low descriptor limit is told as "too many open files", not as no device.

The flash is the simulator's dump, or, where that cannot tell (a killed
simulator, a library user still erasing after the tool ended, the state
between two runs of the tool), the frame log replayed over the old firmware.
Each run's draw depends only on the seed and the run's number, so any run can
be repeated alone with --only.
"""

import argparse
import concurrent.futures
import fcntl
import json
import os
import random
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

CMD_IDENTIFY = 0x5A
CMD_PROGRAM = 0x80
CMD_ERASE = 0x81
CMD_VERIFY = 0x82
CMD_END = 0x83
CMD_DEVINFO = 0x84
# Commands the device acknowledges with a status (what an unqualified busy fault counts).
ACK_COMMANDS = set(range(CMD_PROGRAM, CMD_END + 1)) | set(range(0xC0, 0xC3)) | set(range(0xE0, 0xE7))
UPGRADE_COMMANDS = [CMD_IDENTIFY, CMD_DEVINFO, CMD_ERASE, CMD_PROGRAM, CMD_VERIFY, CMD_END]

# Target selector -> the name the tool prints.
TARGETS = {2: "keyboard A", 3: "keyboard B", 1: "dongle"}
FLASH_SIZE = 0x100000

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def hexb(value):
    return "0x%02X" % value


# ---------------------------------------------------------------------------
# The draw. Each kind returns the simulator options for one run; `cal` is the
# calibration (frame counts of a clean upgrade). A new fault is one line.
# ---------------------------------------------------------------------------

def maybe_cmd(rng, option):
    return [option, hexb(rng.choice(UPGRADE_COMMANDS))] if rng.random() < 0.6 else []


def late(rng, cal):
    cmd = rng.choice(UPGRADE_COMMANDS + [None])
    if cmd in (None, CMD_PROGRAM, CMD_VERIFY):
        # Every block is late: either a little (the run slows) or past the
        # transfer wait (it fails at the first); in between a run takes minutes.
        ms = rng.randint(1, 15) if rng.random() < 0.7 else rng.randint(2100, 4000)
    else:
        ms = rng.randint(1, 4000)
    return ["--late-ms", str(ms)] + (["--late-cmd", hexb(cmd)] if cmd is not None else [])


# Device faults, one at a time: name -> simulator options.
SINGLE_FAULTS = {
    "busy": lambda rng, cal: ["--busy", str(rng.choice([1, 2, 3, 4, 5, 6, rng.randint(7, 40)]))]
    + maybe_cmd(rng, "--busy-cmd"),
    "silent": lambda rng, cal: ["--silent-cmd", hexb(rng.choice(UPGRADE_COMMANDS))],
    "refuse": lambda rng, cal: ["--refuse-cmd", hexb(rng.choice(UPGRADE_COMMANDS))],
    "refuse-block": lambda rng, cal: ["--refuse-block", str(rng.randint(1, cal["program"] + 2))],
    "refuse-verify": lambda rng, cal: ["--refuse-verify-block",
                                       str(rng.randint(1, cal["verify"] + 2))],
    "late": late,
    "garbage": lambda rng, cal: ["--garbage", rng.choice(["wrong-marker", "random", "short"]),
                                 "--garbage-count",
                                 str(rng.choice([1, 1, 2, 3, rng.randint(4, 12)]))]
    + maybe_cmd(rng, "--garbage-cmd"),
    "vanish": lambda rng, cal: ["--vanish-after", str(rng.randint(1, cal["frames"] + 5))],
    "short-reply": lambda rng, cal: ["--short-reply", "%s:%d" % (
        hexb(rng.choice(UPGRADE_COMMANDS)), rng.choice([1, 2, 3, rng.randint(4, 64)]))],
    # A refusal whose reply arrives cut short: the refusal must not read as done.
    "short-refusal": lambda rng, cal: [
        "--refuse-verify-block", str(rng.randint(1, cal["verify"] + 2)),
        "--short-reply", "%s:%d" % (hexb(CMD_VERIFY), rng.randint(1, 3)),
        "--short-reply-status", "2"],
}


def option_names(args):
    return {a for a in args if a.startswith("--")}


def double_fault(rng, cal):
    """Two device faults at once; the simulator takes each option once."""
    while True:
        first, second = rng.sample(sorted(SINGLE_FAULTS), 2)
        a, b = SINGLE_FAULTS[first](rng, cal), SINGLE_FAULTS[second](rng, cal)
        if not option_names(a) & option_names(b):
            return a + b


def busy_then(rng, cal):
    """Busy replies first (to any command or one), then another fault."""
    busy = SINGLE_FAULTS["busy"](rng, cal)
    while True:
        other = SINGLE_FAULTS[rng.choice(sorted(set(SINGLE_FAULTS) - {"busy"}))](rng, cal)
        if not option_names(busy) & option_names(other):
            return busy + other


def return_port(rng, cal):
    """Vanishes mid-upgrade and comes back at another port, flash kept."""
    return ["--vanish-after", str(rng.randint(2, max(2, cal["frames"] - 1))),
            "--return-at", "%d-%d" % (rng.randint(1, 4), rng.randint(2, 9)),
            "--return-after-ms", str(rng.choice([0, rng.randint(1, 300), rng.randint(300, 3000)]))]


FAULT_KINDS = [
    # name, weight, simulator options for one run
    ("clean", 3, lambda rng, cal: []),
    ("busy", 4, SINGLE_FAULTS["busy"]),
    ("silent", 3, SINGLE_FAULTS["silent"]),
    ("refuse", 3, SINGLE_FAULTS["refuse"]),
    ("refuse-block", 3, SINGLE_FAULTS["refuse-block"]),
    ("refuse-verify", 3, SINGLE_FAULTS["refuse-verify"]),
    ("late", 3, SINGLE_FAULTS["late"]),
    ("garbage", 4, SINGLE_FAULTS["garbage"]),
    ("vanish", 3, SINGLE_FAULTS["vanish"]),
    ("short-reply", 3, SINGLE_FAULTS["short-reply"]),
    ("short-refusal", 2, SINGLE_FAULTS["short-refusal"]),
    ("double", 5, double_fault),
    ("busy-then", 3, busy_then),
    ("return-port", 3, return_port),
    # Not simulator options: what happens to the processes around the device.
    ("kill-sim", 3, lambda rng, cal: []),
    ("signal", 4, lambda rng, cal: []),
    ("raw-client", 6, lambda rng, cal: []),
    ("lib-client", 4, lambda rng, cal: []),
    ("fsize", 3, lambda rng, cal: []),
    ("stall", 3, lambda rng, cal: []),
    ("nofile", 3, lambda rng, cal: []),
]


class Plan:
    """Everything one run does, drawn from (seed, index) alone."""

    def __init__(self, seed, index, cal):
        rng = random.Random("%d:%d" % (seed, index))
        names = [k[0] for k in FAULT_KINDS]
        weights = [k[1] for k in FAULT_KINDS]
        self.index = index
        self.kind = rng.choices(names, weights)[0]
        self.sim_args = dict((k[0], k[2]) for k in FAULT_KINDS)[self.kind](rng, cal)
        self.json = rng.random() < 0.3
        self.kill_at = None      # frame count after which the simulator is killed
        self.signals = []        # (frame count, signal) to the tool
        self.force = False       # --force
        self.raw = None          # the second raw client
        self.lib = None          # the second library user
        self.fsize = None        # RLIMIT_FSIZE of the tool, and its files
        self.stall = None        # the --json reader's stall
        self.nofile = None       # RLIMIT_NOFILE of the tool
        self.again = self.kind == "return-port"  # the tool is run a second time
        if self.kind == "kill-sim":
            self.kill_at = self.moment(rng, cal)
        elif self.kind == "signal":
            first = self.moment(rng, cal)
            self.signals.append((first, rng.choice(SIGNALS)))
            if rng.random() < 0.5:
                self.signals.append((first + rng.randint(0, 40), rng.choice(SIGNALS)))
        elif self.kind == "raw-client":
            self.force = rng.random() < 0.5
            self.raw = {"mode": rng.choice(["frame", "poll"]),
                        "connect": rng.choice(["before", "after"]),
                        "selector": rng.choice(sorted(TARGETS)),
                        "at": self.moment(rng, cal),
                        "seed": rng.randrange(1 << 30)}
        elif self.kind == "lib-client":
            # Its erase differs from every erase of the tool, so the frame log
            # tells the two apart.
            while True:
                address = rng.randrange(0x1000, 0x10000, 16)
                count = rng.randint(1, 2)
                if (address // 16, count) not in cal["erases"]:
                    break
            self.lib = {"address": address, "count": count, "pause_ms": rng.randint(1, 30),
                        "start": rng.choice([-1, self.moment(rng, cal)])}
        elif self.kind == "fsize":
            trace = rng.random() < 0.7
            self.fsize = {"bytes": rng.choice([1, 200, 4096, rng.randint(1, 400000)]),
                          "trace": trace, "record": (not trace) or rng.random() < 0.5}
        elif self.kind == "stall":
            self.json = True
            self.stall = {"at": self.moment(rng, cal), "seconds": rng.uniform(0.5, 8),
                          "signal": rng.choice([None, None, rng.choice(SIGNALS)]),
                          "signal_after": rng.random()}
        elif self.kind == "nofile":
            self.nofile = rng.choice([4, 5, 6, 7, 8, 9, 10, 12, 16])
        # A pause (ms) after the moment's frame, so a moment falls anywhere
        # between two frames too.
        self.jitter_ms = rng.choice([0, 0, rng.uniform(0, 3), rng.uniform(0, 30)])

    @staticmethod
    def moment(rng, cal):
        # -1: as soon as the tool runs (before it has sent anything).
        return rng.choice([-1, rng.randint(0, cal["frames"] + 2)])

    def sim_option(self, name):
        return self.sim_args[self.sim_args.index(name) + 1]

    def tool_args(self, work):
        args = []
        if self.fsize and self.fsize["trace"]:
            args += ["--trace", str(work / "trace.log")]
        args += ["upgrade"] + (["--json"] if self.json else [])
        args += ["--force"] if self.force else []
        if self.fsize and self.fsize["record"]:
            args += ["--record", str(work / "record.txt")]
        return args

    def limits(self):
        """prlimit options for the tool."""
        out = []
        if self.fsize:
            out.append("--fsize=%d" % self.fsize["bytes"])
        if self.nofile:
            out.append("--nofile=%d:%d" % (self.nofile, self.nofile))
        return out

    def action_text(self):
        if self.kill_at is not None:
            return "SIGKILL to the simulator after frame %d (+%.1f ms)" % (self.kill_at, self.jitter_ms)
        if self.signals:
            return ", ".join("%s to the tool after frame %d" % (signal.Signals(s).name, f)
                             for f, s in self.signals) + " (+%.1f ms)" % self.jitter_ms
        if self.raw:
            r = self.raw
            what = ("one device-information frame for selector %d" % r["selector"]
                    if r["mode"] == "frame" else "device information polled every 2-5 ms")
            when = ("connects after frame %d" % r["at"] if r["connect"] == "after"
                    else "connects before the tool starts" + (
                        ", sends after frame %d" % r["at"] if r["mode"] == "frame" else ""))
            return "raw client: %s, %s (+%.1f ms)" % (what, when, self.jitter_ms)
        if self.lib:
            return ("library user: search and Erase(0x%04X, %d) every %d ms, from %s"
                    % (self.lib["address"], self.lib["count"], self.lib["pause_ms"],
                       "the start" if self.lib["start"] < 0 else "frame %d" % self.lib["start"]))
        if self.fsize:
            return "RLIMIT_FSIZE %d bytes" % self.fsize["bytes"]
        if self.stall:
            st = self.stall
            sig = (", %s after %.0f%% of it"
                   % (signal.Signals(st["signal"]).name, 100 * st["signal_after"])
                   if st["signal"] else "")
            return "stdout unread for %.1f s after frame %d%s" % (st["seconds"], st["at"], sig)
        if self.nofile:
            return "RLIMIT_NOFILE %d" % self.nofile
        if self.again:
            return "the tool run again once the device is back"
        return ""


# ---------------------------------------------------------------------------
# Frame log and flash
# ---------------------------------------------------------------------------

class Frame:
    __slots__ = ("device", "conn", "cmd", "args")

    def __init__(self, device, conn, cmd, args):
        self.device, self.conn, self.cmd, self.args = device, conn, cmd, args


def parse_log(path):
    """Every frame the simulator received, in the order it handled them."""
    frames = []
    try:
        text = path.read_text()
    except OSError:
        return frames
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 6 or not fields[2].startswith("conn=") or not fields[3].startswith("len="):
            continue  # a line cut by a kill
        try:
            data = bytes(int(b, 16) for b in fields[4:])
            conn = int(fields[2][5:])
        except ValueError:
            continue
        if len(data) != int(fields[3][4:]) or len(data) < 3:
            continue
        length = data[2]
        frames.append(Frame(fields[1], conn, data[1], data[3:3 + length]))
    return frames


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def unexecuted(frames, sim_args):
    """Indices of the frames the device did not carry out (refused, silent, busy)."""
    opts = dict(zip(sim_args[::2], sim_args[1::2]))
    skipped = set()
    for option in ("--refuse-cmd", "--silent-cmd"):
        if option in opts:
            cmd = int(opts[option], 16)
            skipped.update(i for i, f in enumerate(frames) if f.cmd == cmd)
    if "--refuse-block" in opts:
        programs = [i for i, f in enumerate(frames) if f.cmd == CMD_PROGRAM]
        k = int(opts["--refuse-block"])
        if k <= len(programs):
            skipped.add(programs[k - 1])
    if "--busy" in opts:
        left = int(opts["--busy"])
        only = int(opts["--busy-cmd"], 16) if "--busy-cmd" in opts else None
        for i, f in enumerate(frames):
            if left == 0:
                break
            if (f.cmd == only) if only is not None else (f.cmd in ACK_COMMANDS):
                left -= 1
                skipped.add(i)
    return skipped


def replay(frames, initial, skipped=frozenset(), foreign_erase=None):
    """The flash per selector after the frames, from `initial`; and the
    selectors the tool erased or wrote (an erase with `foreign_erase`'s
    arguments is another program's)."""
    flash = {s: bytearray(initial[s]) for s in TARGETS}
    touched = set()
    target = 1
    for i, f in enumerate(frames):
        if i in skipped:
            continue
        cmd, args = f.cmd, f.args
        if cmd == CMD_DEVINFO and len(args) == 4 and 1 <= args[0] <= 3:
            target = args[0]
        elif cmd == CMD_ERASE and len(args) == 4:
            start = (args[0] | args[1] << 8) * 16
            length = (args[2] | args[3] << 8) * 4096
            if start + length <= FLASH_SIZE:
                flash[target][start:start + length] = b"\xff" * length
                if foreign_erase is None or tuple(args) != foreign_erase:
                    touched.add(target)
        elif cmd == CMD_PROGRAM and len(args) >= 2:
            start = (args[0] | args[1] << 8) * 16
            data = args[2:]
            if start + len(data) <= FLASH_SIZE:
                cells = flash[target]
                for k, b in enumerate(data):
                    cells[start + k] &= b
                touched.add(target)
    return {s: bytes(v) for s, v in flash.items()}, touched


def erase_args(address, count):
    unit = address // 16
    return (unit & 0xFF, unit >> 8, count & 0xFF, count >> 8)


# ---------------------------------------------------------------------------
# The other programs: helpers run as their own processes (soak.py raw-client
# and soak.py lib-client), so the tool sees another program, as a user's
# would.
# ---------------------------------------------------------------------------

def devinfo_report(selector):
    frame = bytes([0x00, CMD_DEVINFO, 0x04, selector, 0, 0, 0])
    return (frame + bytes([sum(frame[1:7]) & 0xFF])).ljust(65, b"\0")


def raw_client_main(argv):
    """raw-client SOCKET MODE CONNECT SELECTOR SEED. CONNECT before: connects at
    once, after: when a line arrives on stdin; prints "connected". MODE frame
    sends one device-information frame for SELECTOR at the next line on stdin
    (CONNECT after: at once), MODE poll asks every 2-5 ms for a random
    selector. Reads and drops every reply; ends at EOF on stdin."""
    import select
    import socket
    path, mode, connect, selector = argv[0], argv[1], argv[2], int(argv[3])
    rng = random.Random(int(argv[4]))
    stdin = sys.stdin.buffer.raw
    if connect == "after" and not stdin.read(4096):
        return 0
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        sock.connect(path)
        print("connected", flush=True)
        if mode == "frame" and connect == "after":
            sock.send(devinfo_report(selector))
    except OSError as e:
        print("not connected: %s" % e, flush=True)
        sock = None
    next_poll = time.monotonic()
    while True:
        polling = mode == "poll" and sock is not None
        timeout = max(0.0, next_poll - time.monotonic()) if polling else None
        watched = [stdin] + ([sock] if sock is not None else [])
        ready, _, _ = select.select(watched, [], [], timeout)
        try:
            if sock is not None and sock in ready and not sock.recv(65):
                sock = None  # the device went away: stay until told to end
            if stdin in ready:
                if not stdin.read(4096):
                    return 0
                if mode == "frame" and sock is not None:
                    sock.send(devinfo_report(selector))
            if polling and sock is not None and time.monotonic() >= next_poll:
                sock.send(devinfo_report(rng.choice(sorted(TARGETS))))
                next_poll = time.monotonic() + rng.uniform(0.002, 0.005)
        except OSError:
            sock = None


def lib_client_main(argv):
    """lib-client LIBRARY CHIP VID:PID,VID:PID ADDRESS COUNT PAUSE_MS START:
    from the start (START now) or from a line on stdin (START later), searches
    each identifier pair in turn and erases when it finds the device, until
    killed."""
    import ctypes
    if argv[6] == "later" and not sys.stdin.buffer.raw.read(4096):
        return 0
    lib = ctypes.CDLL(argv[0])
    chip = int(argv[1], 0)
    pairs = [tuple(int(x, 0) for x in p.split(":")) for p in argv[2].split(",")]
    address, count, pause = int(argv[3], 0), int(argv[4]), int(argv[5]) / 1000
    lib.McuProgramIAP_SearchDevChipType.argtypes = [ctypes.c_uint8, ctypes.c_uint16,
                                                    ctypes.c_uint16]
    lib.McuProgramIAP_Erase.argtypes = [ctypes.c_uint16, ctypes.c_uint16]
    while True:
        for vid, pid in pairs:
            if lib.McuProgramIAP_SearchDevChipType(chip, vid, pid) == 1:
                print("erase %d" % lib.McuProgramIAP_Erase(address, count), flush=True)
                lib.McuProgramIAP_CloseDevice()
            time.sleep(pause)


# ---------------------------------------------------------------------------
# One run
# ---------------------------------------------------------------------------

class ToolRun:
    """One run of the tool: its exit and what it printed."""

    def __init__(self):
        self.code = None        # None: hung
        self.sent = set()       # signals sent to it
        self.frames_before = 0  # frames in the log when it started
        self.frames_after = 0   # ... and when it ended
        self.out = b""
        self.err = b""


class Result:
    def __init__(self, plan):
        self.plan = plan
        self.exit = None        # "0", "1", ..., "SIGINT", "hung"; "1/0" for two runs
        self.outcome = ""
        self.seconds = 0.0
        self.violations = []
        self.reproduction = ""
        self.workdir = None


def wait_for_frames(log, count, deadline, proc):
    """Until the frame log has more than `count` frames (count -1: at once)."""
    if count < 0:
        return
    while time.monotonic() < deadline and proc.poll() is None:
        if count_lines(log) > count:
            return
        time.sleep(0.003)


class Reader(threading.Thread):
    """Reads one of the tool's pipes into memory; `stall` pauses it."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe, self.data, self.resume = pipe, bytearray(), threading.Event()
        self.resume.set()
        self.start()

    def run(self):
        while True:
            self.resume.wait()
            chunk = os.read(self.pipe.fileno(), 65536)
            if not chunk:
                return
            self.data += chunk


def start_tool(cmd, env, plan):
    tool = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    if plan.stall:
        try:
            fcntl.fcntl(tool.stdout.fileno(), F_SETPIPE_SZ, 4096)  # a stall bites sooner
        except OSError:
            pass
    return tool, Reader(tool.stdout), Reader(tool.stderr)


def run_tool(plan, cmd, env, log, bound, sim, on_start=None):
    """Runs the tool once with the plan's actions around it; `on_start(tool)`
    on a thread of its own once the tool runs."""
    run = ToolRun()
    run.frames_before = count_lines(log)
    start = time.monotonic()
    deadline = start + bound
    tool, out, err = start_tool(cmd, env, plan)
    beside = None
    if on_start is not None:
        beside = threading.Thread(target=on_start, args=(tool,), daemon=True)
        beside.start()
    sim_killed = False
    if plan.kill_at is not None:
        wait_for_frames(log, plan.kill_at, deadline, tool)
        time.sleep(plan.jitter_ms / 1000)
        sim.kill()
        sim_killed = True
    for at, sig in plan.signals:
        wait_for_frames(log, at, deadline, tool)
        time.sleep(plan.jitter_ms / 1000)
        if tool.poll() is None:
            tool.send_signal(sig)
            run.sent.add(sig)
    if plan.stall:
        st = plan.stall
        wait_for_frames(log, st["at"], deadline, tool)
    if plan.stall and tool.poll() is None:
        st = plan.stall
        out.resume.clear()
        if st["signal"]:
            time.sleep(st["seconds"] * st["signal_after"])
            if tool.poll() is None:
                tool.send_signal(st["signal"])
                run.sent.add(st["signal"])
            time.sleep(st["seconds"] * (1 - st["signal_after"]))
        else:
            time.sleep(st["seconds"])
        out.resume.set()
    try:
        run.code = tool.wait(max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        kill(tool)
    if beside is not None:
        beside.join(bound)
    out.join(10)
    err.join(10)
    run.out, run.err = bytes(out.data), bytes(err.data)
    run.frames_after = count_lines(log)
    run.seconds = time.monotonic() - start
    return run, sim_killed


def start_helper(args, env, work, name):
    # -S: the helpers need nothing beyond the standard library, and start sooner.
    helper = subprocess.Popen([sys.executable, "-S", os.path.abspath(__file__)] + args,
                              stdin=subprocess.PIPE, stdout=open(work / (name + ".out"), "wb"),
                              stderr=open(work / (name + ".err"), "wb"), env=env,
                              start_new_session=True)
    (work / (name + ".pid")).write_text(str(helper.pid))
    return helper


def wait_for_line(path, word, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if word in path.read_text():
                return True
        except OSError:
            pass
        time.sleep(0.005)
    return False


def run_one(plan, env, images, bound, keep_all):
    res = Result(plan)
    work = Path(tempfile.mkdtemp(prefix="kez-soak-%d-" % plan.index))
    res.workdir = work
    vhid = work / "vhid"
    vhid.mkdir()
    log = work / "frames.log"
    dump = work / "flash"
    sim_cmd = [env["devsim"], "--dir", str(vhid), "--package", env["package"], "--pair", "primary",
               "--load-flash", env["old_dir"], "--dump-flash", str(dump), "--log", str(log)]
    sim_cmd += plan.sim_args
    tool_cmd = [env["tool"]] + plan.tool_args(work)
    if plan.limits():
        tool_cmd = ["prlimit"] + plan.limits() + ["--"] + tool_cmd
    tool_env = dict(os.environ, IAP_VHID_DIR=str(vhid), LC_ALL="C", LANG="C")
    tool_env.pop("IAP_TRACE", None)
    tool_env.pop("IAP_PORT", None)
    res.reproduction = "seed %d run %d (%s): %s; IAP_VHID_DIR=%s %s%s" % (
        env["seed"], plan.index, plan.kind, " ".join(shlex.quote(a) for a in sim_cmd), vhid,
        " ".join(shlex.quote(a) for a in tool_cmd),
        ("; " + plan.action_text()) if plan.action_text() else "")

    sim = subprocess.Popen(sim_cmd, stdout=subprocess.PIPE, stderr=open(work / "sim.err", "wb"),
                           stdin=subprocess.DEVNULL, start_new_session=True)
    ready = threading.Event()

    def read_ready():
        for line in sim.stdout:
            if line.strip() == b"ready":
                ready.set()
        ready.set()

    threading.Thread(target=read_ready, daemon=True).start()
    if not ready.wait(20) or sim.poll() is not None:
        res.exit = "no simulator"
        res.violations.append("soak: the simulator did not start: " + (work / "sim.err").read_text()[-300:])
        kill(sim)
        return res

    helper = None
    helper_deadline = time.monotonic() + bound
    if plan.raw:
        # Started before the tool either way (a helper is slow to start), it
        # connects before the tool starts or at the drawn moment.
        r = plan.raw
        helper = start_helper(["raw-client", str(vhid / "primary.sock"), r["mode"], r["connect"],
                               str(r["selector"]), str(r["seed"])], tool_env, work, "client")
        if r["connect"] == "before":
            wait_for_line(work / "client.out", "connected", 30)
    elif plan.lib:
        helper = start_lib(plan, env, tool_env, work)

    runs = []
    first, sim_killed = None, False
    if plan.raw or (plan.lib and plan.lib["start"] >= 0):
        # The tool and, in the background, the moment the other program acts.
        def act(tool_proc):
            if plan.raw:
                wait_for_frames(log, plan.raw["at"], helper_deadline, tool_proc)
                time.sleep(plan.jitter_ms / 1000)
                if plan.raw["connect"] == "after" or plan.raw["mode"] == "frame":
                    try:
                        helper.stdin.write(b"go\n")
                        helper.stdin.flush()
                    except OSError:
                        pass
            else:
                wait_for_frames(log, plan.lib["start"], helper_deadline, tool_proc)
                try:
                    helper.stdin.write(b"go\n")
                    helper.stdin.flush()
                except OSError:
                    pass

        first, _ = run_tool(plan, tool_cmd, tool_env, log, bound, sim, act)
    else:
        first, sim_killed = run_tool(plan, tool_cmd, tool_env, log, bound, sim)
    runs.append(first)
    if helper is not None:
        end_helper(helper)
    if plan.again and first.code is not None:
        wait_for_return(vhid, plan, 10 + int(plan.sim_option("--return-after-ms")) / 1000)
        second, _ = run_tool(plan, tool_cmd, tool_env, log, bound, sim)
        runs.append(second)
    res.seconds = sum(r.seconds for r in runs)
    res.exit = "/".join(exit_word(r.code) for r in runs)

    if not sim_killed:
        sim.send_signal(signal.SIGTERM)
    try:
        sim.wait(20)
    except subprocess.TimeoutExpired:
        res.violations.append("soak: the simulator did not end on SIGTERM")
        kill(sim)
    if not sim_killed and sim.returncode != 0:
        res.violations.append("soak: the simulator ended with %s: %s"
                              % (sim.returncode, (work / "sim.err").read_text()[-300:]))
    for n, r in enumerate(runs, 1):
        (work / ("tool%s.out" % ("" if n == 1 else n))).write_bytes(r.out)
        (work / ("tool%s.err" % ("" if n == 1 else n))).write_bytes(r.err)

    judge(res, runs, sim_killed, work, images, env)
    if not res.violations and not keep_all:
        shutil.rmtree(work, ignore_errors=True)
        res.workdir = None
    return res


def start_lib(plan, env, tool_env, work):
    l = plan.lib
    pairs = ",".join("%s:%s" % p for p in env["pairs"])
    return start_helper(["lib-client", env["lib"], env["chip"], pairs, "0x%04X" % l["address"],
                         str(l["count"]), str(l["pause_ms"]), "now" if l["start"] < 0 else "later"],
                        tool_env, work, "client")


def end_helper(helper):
    """A raw client ends at EOF on its stdin; a library user when killed."""
    if "lib-client" in helper.args:
        kill(helper)
        return
    try:
        helper.stdin.close()
    except OSError:
        pass
    try:
        helper.wait(2)
    except subprocess.TimeoutExpired:
        kill(helper)


def wait_for_return(vhid, plan, seconds):
    port = plan.sim_option("--return-at")
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (vhid / ("primary-%s.json" % port)).exists():
        time.sleep(0.01)


def exit_word(code):
    if code is None:
        return "hung"
    return str(code) if code >= 0 else signal.Signals(-code).name


def kill(proc):
    if proc.poll() is None:
        try:
            proc.kill()
        except OSError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            pass


RECOVERY = re.compile(r"^(keyboard A|keyboard B|dongle) was left without complete firmware: .*upgrade",
                      re.M)
UPGRADED = re.compile(r"^\s+(keyboard A|keyboard B|dongle): upgraded\b", re.M)
# What the tool names another program holding the device by, and a low
# descriptor limit by: words of its messages, or --json reason words.
IN_USE = re.compile(r"in[ -_]use", re.I)
NO_FILES = re.compile(r"too many open files|descriptor", re.I)


def judge(res, runs, sim_killed, work, images, env):
    plan = res.plan
    frames = parse_log(work / "frames.log")
    old = env["old"]
    foreign = erase_args(plan.lib["address"], plan.lib["count"]) if plan.lib else None
    skipped = unexecuted(frames, plan.sim_args)

    # The flash after the last run: the simulator's dump, or the frame log
    # replayed (a killed simulator; a library user that may have erased
    # after the tool ended: what it did then is not the tool's).
    if sim_killed or plan.lib:
        cut = len(frames)
        if plan.lib:
            tool_conns = {f.conn for f in frames
                          if f.cmd in (CMD_PROGRAM, CMD_VERIFY, CMD_END)
                          or (f.cmd == CMD_ERASE and tuple(f.args) != foreign)}
            last = max([i for i, f in enumerate(frames) if f.conn in tool_conns], default=-1)
            cut = last + 1
        final, _ = replay(frames[:cut], old, skipped, foreign)
    else:
        final = {}
        for sel in TARGETS:
            path = work / "flash" / ("primary.%d.bin" % sel)
            if plan.again:
                port = plan.sim_option("--return-at")
                back = work / "flash" / ("primary-%s.%d.bin" % (port, sel))
                path = back if back.exists() else path
            final[sel] = path.read_bytes() if path.exists() else None
        if any(v is None for v in final.values()):
            res.violations.append("soak: the simulator wrote no flash dump")
            return
    outcomes = []
    for n, run in enumerate(runs):
        last = n == len(runs) - 1
        mine = frames[run.frames_before:run.frames_after if not last else len(frames)]
        offset = run.frames_before
        mine_skipped = {i - offset for i in skipped if i >= offset}
        _, touched = replay(mine, old, mine_skipped, foreign)
        if last:
            flash = final
        else:
            flash, _ = replay(frames[:run.frames_after], old, skipped, foreign)
        state = {}
        for sel, name in TARGETS.items():
            state[name] = ("image" if flash[sel] == images[sel]
                           else "old" if flash[sel] == old[sel] else "damaged")
        touched_names = {TARGETS[s] for s in touched}
        prefix = "" if len(runs) == 1 else "run %d of the tool: " % (n + 1)
        before = len(res.violations)
        judge_run(res, plan, run, state, touched_names, work)
        res.violations[before:] = [prefix + v for v in res.violations[before:]]
        kinds = set(state.values())
        outcomes.append("flashed" if kinds == {"image"} else "old" if kinds == {"old"}
                        else "damaged" if "damaged" in kinds else "mixed")
    res.outcome = "/".join(outcomes)


def judge_run(res, plan, run, state, touched, work):
    code = run.code
    v = res.violations
    if code is None:
        v.append("still running after the bound (killed)")
        return  # the rest says nothing more
    if code < 0:
        if -code not in run.sent:
            v.append("died by %s, which nobody sent" % signal.Signals(-code).name)
        return  # a signal that was sent may end it before its handlers are in
    out = run.out.decode(errors="replace")
    err = run.err.decode(errors="replace")
    human = err if plan.json else out
    events, last = parse_json(res, out, code) if plan.json else ([], None)
    reason = str(last.get("reason")) + " " + str(last.get("message")) if last else ""
    raw_writer = plan.raw is not None

    if code == 0 and any(s != "image" for s in state.values()):
        v.append("exit 0 but the flash is not the images: %s" % state)
    if code == 2:
        v.append("exit 2: the tool refused the soak's command line: %s"
                 % " ".join(err.split())[-200:])
    if code == 130 and not run.sent:
        v.append("exit 130 (interrupted) but no signal was sent")
    # 8: every target upgraded, but the --record line was lost.
    recorded = bool(plan.fsize and plan.fsize["record"])
    if code == 8 and not recorded:
        v.append("exit 8 (record lost) without --record")
    if code == 8 and any(s != "image" for s in state.values()):
        v.append("exit 8 but the flash is not the images: %s" % state)
    if touched and code not in (0, 1, 8) and not (code == 130 and run.sent):
        v.append("exit %d after the tool erased or wrote %s (must be 1)"
                 % (code, ", ".join(sorted(touched))))
    if code != 0 and not err.strip():
        v.append("exit %d without a message on stderr" % code)

    # What it says it upgraded holds its image, whatever another program did.
    upgraded = set(UPGRADED.findall(human))
    if last:
        for entry in last.get("targets") or []:
            if isinstance(entry, dict) and entry.get("status") == "upgraded":
                upgraded.add(entry.get("target"))
            judge_firmware_field(v, entry, state, raw_writer)
    for name in sorted(n for n in upgraded if n in state):
        if state[name] != "image":
            v.append("reports %s upgraded, but its flash is %s" % (name, state[name]))

    # Every target it left without complete firmware is named, with its
    # recovery; a raw writer's damage need not be.
    must_name = [n for n, s in state.items() if s == "damaged" and n in touched and not raw_writer]
    named = set(RECOVERY.findall(human))
    for name in must_name:
        if name not in named:
            v.append("%s left without complete firmware, not named with its recovery" % name)
    if last:
        recovery = {e.get("target") for e in last.get("targets") or []
                    if isinstance(e, dict) and e.get("recovery")}
        recovery.add(last.get("incomplete"))
        for name in must_name:
            if name not in recovery:
                v.append("--json result names %s neither as incomplete nor with a recovery" % name)

    # Another program held the device from before the start, and no --force.
    if plan.raw and plan.raw["connect"] == "before" and not plan.force \
            and "connected" in read_text(work / "client.out"):
        said = err + " " + reason
        if code != 5 or not IN_USE.search(said):
            v.append("another program had the device open and there was no --force, yet exit %d%s"
                     % (code, "" if code != 5 else " without saying \"in use\""))
        elif read_text(work / "client.pid") not in said and "python" not in said.lower():
            v.append("refused as in use without naming the program (pid %s, python3)"
                     % read_text(work / "client.pid"))
        if touched:
            v.append("went ahead and changed %s while another program had it open"
                     % ", ".join(sorted(touched)))
    if plan.nofile and code not in (0, 130):
        if code == 3 or not NO_FILES.search(err + " " + reason):
            v.append("with RLIMIT_NOFILE %d it exits %d without saying \"too many open files\": %s"
                     % (plan.nofile, code, " ".join(err.split())[-160:]))


def judge_firmware_field(v, entry, state, raw_writer):
    """A target's firmware field, where the tool gives one, matches its flash."""
    if not isinstance(entry, dict) or not isinstance(entry.get("firmware"), str) \
            or entry.get("target") not in state:
        return
    word = entry["firmware"].lower()
    expect = None
    if re.search(r"new|image|upgraded|complete$", word) and "incomplete" not in word:
        expect = {"image"}
    elif re.search(r"old|previous|unchanged|untouched|original", word):
        expect = {"old"}
    # "incomplete" vouches for nothing: an erase answered busy or refused may
    # never have been carried out, and a written target whose verification or
    # end was refused may hold the whole image; its recovery is checked apart.
    if expect is None or (raw_writer and expect != {"image"}):
        return
    if state[entry["target"]] not in expect:
        v.append("--json says %s's firmware is %r, but its flash is %s"
                 % (entry["target"], entry["firmware"], state[entry["target"]]))


def read_text(path):
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


def parse_json(res, out, code):
    """The --json events; the result, or None after a violation."""
    events = []
    for n, line in enumerate(out.splitlines(), 1):
        try:
            event = json.loads(line)
        except ValueError:
            res.violations.append("--json line %d does not parse: %r" % (n, line[:120]))
            return events, None
        if not isinstance(event, dict) or "event" not in event:
            res.violations.append("--json line %d is not an event: %r" % (n, line[:120]))
            return events, None
        events.append(event)
    if not events or events[-1].get("event") != "result":
        res.violations.append("--json stream does not end with a result")
        return events, None
    last = events[-1]
    if last.get("exit_status") != code:
        res.violations.append("--json result says exit_status %r, the process exited %d"
                              % (last.get("exit_status"), code))
    return events, last


# ---------------------------------------------------------------------------
# Images, calibration, report
# ---------------------------------------------------------------------------

def load_images(env):
    """The flash a fresh device holds after a whole upgrade, per selector."""
    res_dir = Path(env["res"])
    images = {}
    sources = {1: "res_151.json", 2: "res_152.json", 3: "res_153.json"}
    with tempfile.TemporaryDirectory() as tmp:
        for sel, desc in sources.items():
            d = json.loads((res_dir / desc).read_text())
            image = res_dir / d["image"]
            if d["image_format"] != "binary":
                converted = Path(tmp) / ("%d.bin" % sel)
                subprocess.run([env["tool"], "hex2bin", str(image), str(converted)], check=True,
                               stdout=subprocess.DEVNULL, timeout=60)
                image = converted
            data = image.read_bytes()
            start = int(str(d["start_address"]), 0)
            flash = bytearray(b"\xff" * FLASH_SIZE)
            flash[start:start + len(data)] = data
            images[sel] = bytes(flash)
    return images


def old_firmware(images, folder):
    """What every run's device starts from: per target an older firmware of
    the image's size, distinct from the image and from the other targets'.
    Written as iap-devsim --load-flash reads it."""
    old = {}
    folder.mkdir(parents=True, exist_ok=True)
    for sel, image in images.items():
        first = next(i for i, b in enumerate(image) if b != 0xFF)
        last = len(image) - next(i for i, b in enumerate(reversed(image)) if b != 0xFF)
        key = 0x3C + 0x11 * sel
        flash = bytearray(image)
        for i in range(first, last):
            flash[i] ^= key
        old[sel] = bytes(flash)
        (folder / ("primary.%d.bin" % sel)).write_bytes(flash)
    return old


def calibrate(env, images, bound):
    plan = Plan.__new__(Plan)
    plan.index, plan.kind, plan.sim_args, plan.json = -1, "calibration", [], False
    plan.kill_at, plan.signals, plan.jitter_ms = None, [], 0
    plan.force, plan.raw, plan.lib, plan.fsize, plan.stall, plan.nofile, plan.again = (
        False, None, None, None, None, None, False)
    res = run_one(plan, env, images, bound, keep_all=True)
    frames = parse_log(res.workdir / "frames.log")
    shutil.rmtree(res.workdir, ignore_errors=True)
    if res.exit != "0" or res.violations:
        sys.exit("soak: a clean upgrade does not pass (exit %s): %s\n%s"
                 % (res.exit, "; ".join(res.violations), res.reproduction))
    cal = {"frames": len(frames),
           "program": sum(1 for f in frames if f.cmd == CMD_PROGRAM),
           "verify": sum(1 for f in frames if f.cmd == CMD_VERIFY),
           "erases": {(f.args[0] | f.args[1] << 8, f.args[2] | f.args[3] << 8)
                      for f in frames if f.cmd == CMD_ERASE and len(f.args) == 4}}
    print("soak: a clean upgrade takes %.1f s and %d frames (%d program, %d verify)"
          % (res.seconds, cal["frames"], cal["program"], cal["verify"]), flush=True)
    return cal


def table(results):
    rows = [("kind", "runs", "exits", "outcomes", "median s", "max s")]
    kinds = [k[0] for k in FAULT_KINDS]
    for kind in kinds + ["all"]:
        rs = [r for r in results if kind in ("all", r.plan.kind)]
        if not rs:
            continue
        exits, outcomes = {}, {}
        for r in rs:
            exits[r.exit] = exits.get(r.exit, 0) + 1
            outcomes[r.outcome] = outcomes.get(r.outcome, 0) + 1
        times = [r.seconds for r in rs]
        rows.append((kind, str(len(rs)),
                     " ".join("%s:%d" % kv for kv in sorted(exits.items(), key=exit_order)),
                     " ".join("%s:%d" % kv for kv in sorted(outcomes.items())),
                     "%.1f" % statistics.median(times), "%.1f" % max(times)))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


def exit_order(item):
    key = item[0]
    return (0, int(key)) if key.isdigit() else (1, key)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=100)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--only", type=int, action="append", default=[],
                   help="repeat only this run (by number); may be given more than once")
    p.add_argument("--bound", type=int, default=180, help="seconds a run may last (default 180)")
    p.add_argument("--budget", type=int, default=0,
                   help="start no new run after this many seconds (0: no limit)")
    p.add_argument("--keep", action="store_true", help="keep every run's folder")
    p.add_argument("--tool", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--package", required=True)
    p.add_argument("--res", required=True, help="the package sources (res_15x.json and images)")
    p.add_argument("--lib", required=True, help="the device library (libmcuprogramiap.so)")
    a = p.parse_args()
    if shutil.which("prlimit") is None:
        sys.exit("soak: prlimit (util-linux) is needed for the runs with resource limits")

    desc = json.loads((Path(a.res) / "res_151.json").read_text())
    env = {"tool": a.tool, "devsim": a.devsim, "package": a.package, "res": a.res, "seed": a.seed,
           "lib": os.path.abspath(a.lib), "chip": desc["chip_type"],
           "pairs": [(desc[k]["vid"], desc[k]["pid"]) for k in ("primary", "secondary")]}
    images = load_images(env)
    old_dir = tempfile.TemporaryDirectory(prefix="kez-soak-old-")
    env["old_dir"] = old_dir.name
    env["old"] = old_firmware(images, Path(old_dir.name))
    cal = calibrate(env, images, a.bound)
    indices = a.only or list(range(a.runs))
    plans = [Plan(a.seed, i, cal) for i in indices]
    began = time.monotonic()
    results = []
    skipped = 0
    lock = threading.Lock()

    def work(plan):
        nonlocal skipped
        if a.budget and time.monotonic() - began > a.budget:
            with lock:
                skipped += 1
            return None
        r = run_one(plan, env, images, a.bound, a.keep)
        with lock:
            done = len(results) + 1
            results.append(r)
            if r.violations:
                print("VIOLATION in run %d (%s): %s" % (plan.index, plan.kind, "; ".join(r.violations)),
                      flush=True)
            elif done % 50 == 0:
                print("soak: %d runs done (%.0f s)" % (done, time.monotonic() - began), flush=True)
        return r

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        list(pool.map(work, plans))

    results.sort(key=lambda r: r.plan.index)
    print()
    print("seed %d, %d jobs, %.0f s" % (a.seed, a.jobs, time.monotonic() - began))
    table(results)
    bad = [r for r in results if r.violations]
    if bad:
        print()
        print("Violations and their reproductions:")
        for r in bad:
            print("- run %d: %s" % (r.plan.index, "; ".join(r.violations)))
            print("  %s" % r.reproduction)
            print("  again: bash scripts/soak.sh --seed %d --only %d --keep   (kept: %s)"
                  % (a.seed, r.plan.index, r.workdir))
    if skipped:
        print("%d runs not started: the time budget of %d s was spent" % (skipped, a.budget))
    print("%d runs, %d violations" % (len(results), len(bad)))
    return 1 if bad else 0


HELPERS = {"raw-client": raw_client_main, "lib-client": lib_client_main}

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in HELPERS:
        sys.exit(HELPERS[sys.argv[1]](sys.argv[2:]))
    sys.exit(main())
