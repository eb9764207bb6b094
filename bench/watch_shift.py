#!/usr/bin/env python3
"""A production bench's shift, run by hand: `kez-iaptool upgrade --watch`
while simulated devices are plugged in and out one after another (every
FAIL_EVERY-th one failing; PORTS devices at a time, as on a bench with
several seats), sampling the watching process's resident memory,
open descriptors and threads from /proc every N arrivals. Prints the series
and whether each stays flat after the warm-up.

  bench/watch_shift.py --build build [--arrivals 200] [--every 20] [--ports 4]

Not a test: the figures depend on the machine; read them, compare runs.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time


def find(build, *names):
    for name in names:
        path = os.path.join(build, name)
        if os.path.exists(path):
            return path
    sys.exit(f"not found under {build}: {names}")


def sample(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


class Told:
    """Which ports the watch has told a result for, from its stdout."""

    def __init__(self, path):
        self.path = path
        self.seen = 0
        self.pending = {}

    def wait_for(self, port, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with open(self.path, errors="replace") as f:
                f.seek(self.seen)
                chunk = f.read()
            done = chunk.rfind("\n") + 1
            self.seen += len(chunk[:done].encode())
            for line in chunk[:done].splitlines():
                if "; Tally:" in line:
                    told = line.split(":", 1)[0].rsplit(".", 1)[0]
                    self.pending[told] = self.pending.get(told, 0) + 1
            if self.pending.get(port, 0) > 0:
                self.pending[port] -= 1
                return True
            time.sleep(0.05)
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--arrivals", type=int, default=200)
    parser.add_argument("--every", type=int, default=20, help="sample every N arrivals")
    parser.add_argument("--ports", type=int, default=4, help="ports the devices take turns on")
    parser.add_argument("--fail-every", type=int, default=5, help="every Nth device fails")
    parser.add_argument("--settle", type=float, default=0.3)
    parser.add_argument("--warmup", type=int, default=1, help="samples left out of the flatness check")
    args = parser.parse_args()

    tool = find(args.build, "tools/kez-iaptool")
    devsim = find(args.build, "devsim/iap-devsim")
    package = find(args.build, "res/package/res_151.bin", "res/res_151.bin")

    work = tempfile.mkdtemp(prefix="kez-watch-shift-")
    bus = os.path.join(work, "bus")
    os.mkdir(bus)
    env = dict(os.environ, IAP_VHID_DIR=bus, IAP_PORT="", LC_ALL="C", LANG="C")
    out_path = os.path.join(work, "watch.out")
    with open(out_path, "w") as out, open(os.path.join(work, "watch.err"), "w") as err:
        watch = subprocess.Popen(
            [tool, "upgrade", "--watch", "--quiet", "--settle", str(args.settle)],
            stdout=out, stderr=err, env=env)
    time.sleep(1)
    if watch.poll() is not None:
        sys.exit("the watch did not start")
    told = Told(out_path)

    series = []
    failed_on_purpose = 0
    started = time.monotonic()
    try:
        n = 0
        while n < args.arrivals:
            # A batch: a device plugged in at each port, told, unplugged, and
            # the ports left empty for longer than the settle time.
            batch = []
            for p in range(1, min(args.ports, args.arrivals - n) + 1):
                n += 1
                port = f"7-{p}"
                extra = []
                if n % args.fail_every == 0:
                    extra = ["--refuse-block", "3"]  # fails after its first erase
                    failed_on_purpose += 1
                sim = subprocess.Popen(
                    [devsim, "--dir", bus, "--package", package, "--count", "1", "--port", port] + extra,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
                batch.append((n, port, sim))
            for arrival, port, sim in batch:
                if not told.wait_for(port, 300):
                    sys.exit(f"arrival {arrival} at {port} was not told; see {work}")
            for arrival, port, sim in batch:
                sim.send_signal(signal.SIGTERM)
                sim.wait(10)
            time.sleep(args.settle + 0.1)
            if n % args.every < len(batch) or n == args.arrivals:
                rss, fds, threads = sample(watch.pid)
                series.append((n, rss, fds, threads))
                print(f"arrival {n:5d}: rss {rss:7d} kB  fds {fds:3d}  threads {threads:2d}", flush=True)
    finally:
        watch.send_signal(signal.SIGINT)
        try:
            watch.wait(30)
        except subprocess.TimeoutExpired:
            watch.kill()
    took = time.monotonic() - started

    with open(out_path, errors="replace") as f:
        tally = [line.strip() for line in f if line.startswith("Tally:")]
    print(f"{args.arrivals} arrivals in {took:.0f} s ({failed_on_purpose} made to fail); "
          f"last: {tally[-1] if tally else '?'}")
    kept = series[args.warmup:]
    if len(kept) < 2:
        print("too few samples after the warm-up to judge")
        return
    base = kept[0]
    rss_growth = max(s[1] for s in kept) - base[1]
    flat = {
        "rss": rss_growth <= max(256, base[1] // 20),  # within 5% or 256 kB of the first
        "fds": all(s[2] == base[2] for s in kept),
        "threads": all(s[3] == base[3] for s in kept),
    }
    print(f"after warm-up (from arrival {base[0]}): rss +{rss_growth} kB, "
          f"fds {min(s[2] for s in kept)}..{max(s[2] for s in kept)}, "
          f"threads {min(s[3] for s in kept)}..{max(s[3] for s in kept)}")
    print("flat: " + ", ".join(f"{k} {'yes' if v else 'NO'}" for k, v in flat.items()))


if __name__ == "__main__":
    main()
