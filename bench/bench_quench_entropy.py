"""The command line's quench with and without --entropy, this module against another's,
side by side in one run.

Prints one table; checks nothing but that the two modules print the same table. Run
from the repository root, on the cores to measure:

    taskset -c 0-5 python bench/bench_quench_entropy.py --threads 6 --compare /main/venv/bin/python
    taskset -c 6-7 python bench/bench_quench_entropy.py --threads 2 --compare /main/venv/bin/python

Cases: `quench --model ising --n 20 --times 0:5:51` and the README's
`quench --model xxz --delta 0.5 --open --n 24 --times 0:4:41` (in its sector), each
with --threads as given. Columns (the wall time of one `python -m spinflux` process):
  plain s     without --entropy
  entropy s   with --entropy
  x           entropy / plain (the target: at most 2)
  same        whether the two modules' tables with --entropy are the same text
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _harness import timed

CASES = {
    "ising n=20": ["--model", "ising", "--n", "20", "--times", "0:5:51"],
    "xxz n=24": ["--model", "xxz", "--delta", "0.5", "--open", "--n", "24", "--times", "0:4:41"],
}


def quench(python, args, threads):
    command = [python, "-m", "spinflux", "quench", *args, "--threads", str(threads)]
    seconds, done = timed(
        lambda: subprocess.run(command, capture_output=True, text=True, check=True), 1
    )
    return seconds, done.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--compare", default=None, help="another Python whose module to measure")
    ap.add_argument("--cases", default=",".join(CASES))
    args = ap.parse_args()
    pythons = [("this", sys.executable)] + ([("other", args.compare)] if args.compare else [])
    print(
        f"# --threads {args.threads}; affinity {sorted(os.sched_getaffinity(0))}; "
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
    )
    print(f"{'case':<12} {'module':<6} {'plain s':>8} {'entropy s':>10} {'x':>6} {'same':>5}")
    for name in args.cases.split(","):
        tables = {}
        rows = []
        # The modules take turns within a case, so that a change of load hits both.
        for label, python in pythons:
            plain, _ = quench(python, CASES[name], args.threads)
            with_entropy, tables[label] = quench(python, [*CASES[name], "--entropy"], args.threads)
            rows.append((label, plain, with_entropy))
        same = "yes" if len(set(tables.values())) == 1 else "no"
        for label, plain, with_entropy in rows:
            print(
                f"{name:<12} {label:<6} {plain:>8.2f} {with_entropy:>10.2f} "
                f"{with_entropy / plain:>6.2f} {same if args.compare else '-':>5}",
                flush=True,
            )
    print(f"# load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
