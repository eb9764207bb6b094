#!/usr/bin/env python3
"""A production bench's shift, run by hand: `kez-iaptool upgrade --watch`
while simulated devices are plugged in and out one after another (every
FAIL_EVERY-th one failing), sampling the watching process's resident memory,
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


class Output:
    """The watch's stdout, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def wait_for(self, text, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            with open(self.path, errors="replace") as f:
                f.seek(self.seen)
                chunk = f.read()
            at = chunk.find(text)
            if at >= 0:
                self.seen += len(chunk[: at + len(text)].encode())
                return True
            time.sleep(0.02)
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
    output = Output(out_path)
    if not output.wait_for("Waiting for devices", 10) and watch.poll() is not None:
        sys.exit("the watch did not start")

    series = []
    failed_on_purpose = 0
    started = time.monotonic()
    try:
        for n in range(1, args.arrivals + 1):
            port = f"7-{(n - 1) % args.ports + 1}"
            extra = []
            if n % args.fail_every == 0:
                extra = ["--refuse-block", "3"]  # fails after its first erase
                failed_on_purpose += 1
            sim = subprocess.Popen(
                [devsim, "--dir", bus, "--package", package, "--count", "1", "--port", port] + extra,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            if not output.wait_for(f"{port}.1: ", 120):
                sim.kill()
                sys.exit(f"arrival {n} at {port} was not told; see {work}")
            # Unplugged, and the port left empty for longer than the settle time.
            sim.send_signal(signal.SIGTERM)
            sim.wait(10)
            time.sleep(args.settle + 0.1)
            if n % args.every == 0:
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
