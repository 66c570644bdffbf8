"""The README's first quench as a new user times it: the wall time of the whole command,
and how much of it is starting Python and importing the package.

Prints one table; checks nothing. Run from the repository root, on the cores to measure:

    taskset -c 0-5 python bench/bench_readme.py --compare /main/venv/bin/python

Rows: `python -c "import spinflux"`, then `python -m spinflux quench --model ising --n 16
--field 1.0 --times 0:5:51` as the README gives it (the threads the package picks: the free
cores of those it may run on), and the same with --entropy. Columns: the fastest and the
median of --repeats runs, in seconds, for this interpreter's module and, with --compare,
the other's, taking turns.
"""

import argparse
import os
import shlex
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _harness import best_of

# The README's quench, word for word.
QUENCH = shlex.split("-m spinflux quench --model ising --n 16 --field 1.0 --times 0:5:51")
ROWS = {
    "import spinflux": ["-c", "import spinflux"],
    "quench n=16": QUENCH,
    "quench n=16 --entropy": [*QUENCH, "--entropy"],
}


def wall(python, args):
    return best_of(lambda: subprocess.run([python, *args], capture_output=True, check=True), 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--compare", default=None, help="another Python whose module to measure")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    pythons = [("this", sys.executable)] + ([("other", args.compare)] if args.compare else [])
    print(
        f"# affinity {sorted(os.sched_getaffinity(0))}; "
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
    )
    print(f"{'row':<22} {'module':<6} {'best s':>7} {'median s':>9}")
    for name, command in ROWS.items():
        times = {label: [] for label, _ in pythons}
        for _ in range(args.repeats):
            for label, python in pythons:
                times[label].append(wall(python, command))
        for label, _ in pythons:
            print(
                f"{name:<22} {label:<6} {min(times[label]):>7.2f} "
                f"{statistics.median(times[label]):>9.2f}",
                flush=True,
            )
    print(f"# load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
