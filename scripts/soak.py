#!/usr/bin/env python3
"""Soak: many upgrades against fresh simulators, each with one fault.

Every run starts its own iap-devsim (the package's primary device) on a
private virtual bus, draws one fault with random parameters (or a clean run,
a simulator killed at a random moment, one or two signals to the tool at a
random moment), runs `kez-iaptool upgrade` (sometimes with --json) and checks
what a user relies on:

  - exit 0 only when the flash holds exactly the images;
  - every target left erased or half written is named, with its recovery;
  - no run lasts past a generous bound;
  - nothing dies by a signal that was not sent to it;
  - every non-zero exit carries a message;
  - every --json stream parses and ends with a result whose exit_status is
    the process's.

The flash is judged against what the fault allows: a target whose erase the
device never carried out (refused, busy, unanswered) may be left alone; a
killed simulator's flash is rebuilt from its frame log. Each run's draw
depends only on the seed and the run's number, so any run can be repeated
alone with --only.
"""

import argparse
import concurrent.futures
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


FAULT_KINDS = [
    # name, weight, simulator options for one run
    ("clean", 3, lambda rng, cal: []),
    ("busy", 4, lambda rng, cal: ["--busy", str(rng.choice([1, 2, 3, 4, 5, 6, rng.randint(7, 40)]))]
     + maybe_cmd(rng, "--busy-cmd")),
    ("silent", 3, lambda rng, cal: ["--silent-cmd", hexb(rng.choice(UPGRADE_COMMANDS))]),
    ("refuse", 3, lambda rng, cal: ["--refuse-cmd", hexb(rng.choice(UPGRADE_COMMANDS))]),
    ("refuse-block", 4, lambda rng, cal: ["--refuse-block", str(rng.randint(1, cal["program"] + 2))]),
    ("refuse-verify", 4, lambda rng, cal: ["--refuse-verify-block", str(rng.randint(1, cal["verify"] + 2))]),
    ("late", 4, late),
    ("garbage", 5, lambda rng, cal: ["--garbage", rng.choice(["wrong-marker", "random", "short"]),
                                     "--garbage-count", str(rng.choice([1, 1, 2, 3, rng.randint(4, 12)]))]
     + maybe_cmd(rng, "--garbage-cmd")),
    ("vanish", 4, lambda rng, cal: ["--vanish-after", str(rng.randint(1, cal["frames"] + 5))]),
    ("short-reply", 3, lambda rng, cal: ["--short-reply", "%s:%d" % (hexb(rng.choice(UPGRADE_COMMANDS)),
                                                                     rng.choice([1, 2, 3, rng.randint(4, 64)]))]),
    # A refusal whose reply arrives cut short: the refusal must not read as done.
    ("short-refusal", 3, lambda rng, cal: ["--refuse-verify-block", str(rng.randint(1, cal["verify"] + 2)),
                                           "--short-reply", "%s:%d" % (hexb(CMD_VERIFY), rng.randint(1, 3)),
                                           "--short-reply-status", "2"]),
    # Not simulator options: what happens to the processes.
    ("kill-sim", 4, lambda rng, cal: []),
    ("signal", 5, lambda rng, cal: []),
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
        if self.kind == "kill-sim":
            self.kill_at = self.moment(rng, cal)
        elif self.kind == "signal":
            first = self.moment(rng, cal)
            self.signals.append((first, rng.choice(SIGNALS)))
            if rng.random() < 0.5:
                self.signals.append((first + rng.randint(0, 40), rng.choice(SIGNALS)))
        # A pause (ms) after the moment's frame, so a moment falls anywhere
        # between two frames too.
        self.jitter_ms = rng.choice([0, 0, rng.uniform(0, 3), rng.uniform(0, 30)])

    @staticmethod
    def moment(rng, cal):
        # -1: as soon as the tool runs (before it has sent anything).
        return rng.choice([-1, rng.randint(0, cal["frames"] + 2)])

    def tool_args(self):
        return ["upgrade"] + (["--json"] if self.json else [])

    def action_text(self):
        if self.kill_at is not None:
            return "SIGKILL to the simulator after frame %d (+%.1f ms)" % (self.kill_at, self.jitter_ms)
        if self.signals:
            return ", ".join("%s to the tool after frame %d" % (signal.Signals(s).name, f)
                             for f, s in self.signals) + " (+%.1f ms)" % self.jitter_ms
        return ""


# ---------------------------------------------------------------------------
# Frame log and flash
# ---------------------------------------------------------------------------

def parse_log(path):
    """[(command, args bytes)] of every frame the simulator received."""
    frames = []
    try:
        text = path.read_text()
    except OSError:
        return frames
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 6 or not fields[3].startswith("len="):
            continue  # a line cut by a kill
        try:
            data = bytes(int(b, 16) for b in fields[4:])
        except ValueError:
            continue
        if len(data) != int(fields[3][4:]) or len(data) < 3:
            continue
        length = data[2]
        frames.append((data[1], data[3:3 + length]))
    return frames


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def unexecuted_erases(frames, sim_args):
    """Indices (into frames) of erase frames the device did not carry out."""
    opts = dict(zip(sim_args[::2], sim_args[1::2]))
    skipped = set()
    erase_positions = [i for i, (cmd, _) in enumerate(frames) if cmd == CMD_ERASE]
    for option in ("--refuse-cmd", "--silent-cmd"):
        if option in opts and int(opts[option], 16) == CMD_ERASE:
            skipped.update(erase_positions)
    if "--busy" in opts:
        left = int(opts["--busy"])
        only = int(opts["--busy-cmd"], 16) if "--busy-cmd" in opts else None
        for i, (cmd, _) in enumerate(frames):
            if left == 0:
                break
            if (cmd == only) if only is not None else (cmd in ACK_COMMANDS):
                left -= 1
                if cmd == CMD_ERASE:
                    skipped.add(i)
    return skipped


def replay(frames, skipped=frozenset()):
    """The flash per selector after the frames (every other frame carried out),
    and the selectors whose erase was carried out."""
    flash = {s: bytearray(b"\xff" * FLASH_SIZE) for s in TARGETS}
    erased = set()
    target = 1
    for i, (cmd, args) in enumerate(frames):
        if cmd == CMD_DEVINFO and len(args) == 4 and 1 <= args[0] <= 3:
            target = args[0]
        elif cmd == CMD_ERASE and len(args) == 4 and i not in skipped:
            start = (args[0] | args[1] << 8) * 16
            length = (args[2] | args[3] << 8) * 4096
            if start + length <= FLASH_SIZE:
                flash[target][start:start + length] = b"\xff" * length
                erased.add(target)
        elif cmd == CMD_PROGRAM and len(args) >= 2:
            start = (args[0] | args[1] << 8) * 16
            data = args[2:]
            cells = flash[target]
            for k, b in enumerate(data):
                if start + k < FLASH_SIZE:
                    cells[start + k] &= b
    return flash, erased


# ---------------------------------------------------------------------------
# One run
# ---------------------------------------------------------------------------

class Result:
    def __init__(self, plan):
        self.plan = plan
        self.exit = None        # "0", "1", ..., "SIGINT", "hung"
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


def run_one(plan, env, images, bound, keep_all):
    res = Result(plan)
    work = Path(tempfile.mkdtemp(prefix="kez-soak-%d-" % plan.index))
    res.workdir = work
    vhid = work / "vhid"
    vhid.mkdir()
    log = work / "frames.log"
    dump = work / "flash"
    sim_cmd = [env["devsim"], "--dir", str(vhid), "--package", env["package"], "--pair", "primary",
               "--dump-flash", str(dump), "--log", str(log)] + plan.sim_args
    tool_cmd = [env["tool"]] + plan.tool_args()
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

    out_path, err_path = work / "tool.out", work / "tool.err"
    start = time.monotonic()
    deadline = start + bound
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        tool = subprocess.Popen(tool_cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=tool_env, start_new_session=True)
    sent = set()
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
            sent.add(sig)
    try:
        code = tool.wait(max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        code = None
    res.seconds = time.monotonic() - start
    if code is None:
        res.exit = "hung"
        res.violations.append("still running after %d s (killed)" % bound)
        kill(tool)
        code = tool.wait()
    else:
        res.exit = str(code) if code >= 0 else signal.Signals(-code).name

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

    judge(res, code, sent, sim_killed, work, images)
    if not res.violations and not keep_all:
        shutil.rmtree(work, ignore_errors=True)
        res.workdir = None
    return res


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


def judge(res, code, sent, sim_killed, work, images):
    plan = res.plan
    out = (work / "tool.out").read_text(errors="replace")
    err = (work / "tool.err").read_text(errors="replace")
    frames = parse_log(work / "frames.log")

    # The flash: the simulator's dump, or (killed) the frame log replayed.
    if sim_killed:
        flash, erased = replay(frames)
    else:
        flash = {}
        for sel in TARGETS:
            path = work / "flash" / ("primary.%d.bin" % sel)
            flash[sel] = path.read_bytes() if path.exists() else None
        if any(v is None for v in flash.values()):
            res.violations.append("soak: the simulator wrote no flash dump")
            return
        _, erased = replay(frames, unexecuted_erases(frames, plan.sim_args))
    state = {}
    for sel, name in TARGETS.items():
        f = flash[sel]
        if f == images[sel]:
            state[name] = "image"
        elif sel not in erased and f == b"\xff" * len(f):
            state[name] = "whole"   # never erased by this run: as it started
        else:
            state[name] = "incomplete"
    must_name = [n for n, s in state.items() if s == "incomplete"]
    all_images = all(s == "image" for s in state.values())
    res.outcome = "flashed" if all_images else ("incomplete" if must_name else "whole")

    if code is None:
        return  # hung: already a violation; the rest says nothing more
    if code < 0:
        if -code not in sent:
            res.violations.append("died by %s, which nobody sent" % signal.Signals(-code).name)
        return  # a signal that was sent may end it before its handlers are in
    if code == 0 and not all_images:
        res.violations.append("exit 0 but the flash is not the images: %s" % state)
    if code != 0 and not err.strip():
        res.violations.append("exit %d without a message on stderr" % code)
    human = err if plan.json else out
    named = set(RECOVERY.findall(human))
    for name in must_name:
        if name not in named:
            res.violations.append("%s left without complete firmware, not named with its recovery" % name)
    if plan.json:
        judge_json(res, code, out, must_name)


def judge_json(res, code, out, must_name):
    events = []
    for n, line in enumerate(out.splitlines(), 1):
        try:
            event = json.loads(line)
        except ValueError:
            res.violations.append("--json line %d does not parse: %r" % (n, line[:120]))
            return
        if not isinstance(event, dict) or "event" not in event:
            res.violations.append("--json line %d is not an event: %r" % (n, line[:120]))
            return
        events.append(event)
    if not events or events[-1].get("event") != "result":
        res.violations.append("--json stream does not end with a result")
        return
    last = events[-1]
    if last.get("exit_status") != code:
        res.violations.append("--json result says exit_status %r, the process exited %d"
                              % (last.get("exit_status"), code))
    for name in must_name:
        if last.get("incomplete") != name:
            res.violations.append("--json result names incomplete %r, not %s" % (last.get("incomplete"), name))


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


def calibrate(env, images, bound):
    plan = Plan.__new__(Plan)
    plan.index, plan.kind, plan.sim_args, plan.json = -1, "calibration", [], False
    plan.kill_at, plan.signals, plan.jitter_ms = None, [], 0
    res = run_one(plan, env, images, bound, keep_all=True)
    frames = parse_log(res.workdir / "frames.log")
    shutil.rmtree(res.workdir, ignore_errors=True)
    if res.exit != "0" or res.violations:
        sys.exit("soak: a clean upgrade does not pass (exit %s): %s\n%s"
                 % (res.exit, "; ".join(res.violations), res.reproduction))
    cal = {"frames": len(frames),
           "program": sum(1 for c, _ in frames if c == CMD_PROGRAM),
           "verify": sum(1 for c, _ in frames if c == CMD_VERIFY)}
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
    a = p.parse_args()

    env = {"tool": a.tool, "devsim": a.devsim, "package": a.package, "res": a.res, "seed": a.seed}
    images = load_images(env)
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


if __name__ == "__main__":
    sys.exit(main())
