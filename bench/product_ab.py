"""One product in two source trees, side by side: this tree against another.

Builds bench.py's timing helper from this tree and from --against, then for
every model, size, thread count and instruction-set path runs the two helpers
in turns (A B A B ..., --rounds times, each the best of --reps products) and
prints the best time of each, their ratio and both against the memory limit
(reading and writing 32 * 2^n bytes at the STREAM triad bandwidth). With
--pin the helpers run under taskset on the given cores; with --busy k, k
processes keep one core busy each meanwhile. The load average is printed
before and after:

    python bench/product_ab.py --against /work/main --sizes 22,24 --threads 1,15
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness
from _harness import Busy, uptime


def build(root, tmp):
    """bench.py's helper, built from root's sources."""
    os.makedirs(tmp, exist_ok=True)
    return _harness.build_helper(tmp, root=root)


def product_times(cmd, terms, threads, reps, paths):
    """Best time of one product per path (bench.py's, run under the prefix cmd)."""
    txt = "".join(f"{c!r} 0.0 {s}\n" for c, s in terms)
    r = subprocess.run(
        [*cmd, "product", str(threads), str(reps), ",".join(paths)],
        input=txt,
        capture_output=True,
        text=True,
        check=True,
    )
    return dict(zip(paths, (float(v) for v in r.stdout.split())))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--against", required=True, help="the other source tree (column A)")
    ap.add_argument("--sizes", default="22,24")
    ap.add_argument("--models", default="ising,xxz")
    ap.add_argument("--threads", default=None, help="comma-separated; default 1 and all cores")
    ap.add_argument("--paths", default=None, help="default: every path the machine has")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--pin", default=None, help="taskset -c list for the helpers")
    ap.add_argument("--busy", type=int, default=0, help="cores kept busy meanwhile")
    args = ap.parse_args()
    cores = os.cpu_count() or 1
    threads = [int(t) for t in args.threads.split(",")] if args.threads else sorted({1, cores})
    with tempfile.TemporaryDirectory() as tmp:
        exe_a = build(os.path.abspath(args.against), os.path.join(tmp, "a"))
        exe_b = build(_harness.ROOT, os.path.join(tmp, "b"))
        pin = ["taskset", "-c", args.pin] if args.pin else []
        paths = args.paths.split(",") if args.paths else _harness.supported_paths(exe_b)
        print(f"# A = {os.path.abspath(args.against)}, B = {_harness.ROOT}; {uptime()}")
        with Busy(args.busy):
            bw = {t: _harness.triad_bandwidth(exe_a, t) for t in threads}
            print(
                f"# {cores} cores; STREAM triad: "
                + ", ".join(f"{t} thr {bw[t] / 1e9:.1f} GB/s" for t in threads)
                + (f"; pinned to {args.pin}" if args.pin else "")
                + (f"; {args.busy} cores kept busy" if args.busy else "")
            )
            head = (
                f"{'model':8} {'n':>2} {'thr':>3} {'path':>8} | {'A ms':>8} {'B ms':>8} "
                f"{'B/A':>5} | {'limit ms':>8} {'A x lim':>7} {'B x lim':>7}"
            )
            _harness.print_head(head)
            args.product_sizes = args.sizes
            for model, n, N, terms in _harness.cases(args, args.sizes):
                for t in threads:
                    best = {p: [float("inf"), float("inf")] for p in paths}
                    for _ in range(args.rounds):
                        for side, exe in enumerate((exe_a, exe_b)):
                            got = product_times([*pin, exe], terms, t, args.reps, paths)
                            for p in paths:
                                best[p][side] = min(best[p][side], got[p])
                    limit = 32 * N / bw[t]
                    for p in paths:
                        a, b = best[p]
                        print(
                            f"{model:8} {n:>2} {t:>3} {p:>8} | {a * 1e3:8.2f} {b * 1e3:8.2f} "
                            f"{b / a:5.2f} | {limit * 1e3:8.2f} {a / limit:7.2f} {b / limit:7.2f}",
                            flush=True,
                        )
        print(f"# {uptime()}")


if __name__ == "__main__":
    main()
