"""The command line's quench with and without --entropy, this module against another's,
side by side in one run.

Prints one table; checks nothing but that the two modules print the same table. Run
from the repository root, on the cores to measure:

    taskset -c 0-5 python bench/bench_quench_entropy.py --threads 6 --compare /main/venv/bin/python
    taskset -c 6-7 python bench/bench_quench_entropy.py --threads 2 --compare /main/venv/bin/python

Cases: `quench --model ising --n 20 --times 0:5:51` and the README's
`quench --model xxz --delta 0.5 --open --n 24 --times 0:4:41` (in its sector), each
with --threads as given. Columns (the wall time of one `python -m spinflux` process):
  plain s     without --entropy (both runs with --save to a file, where h5py is there)
  entropy s   with --entropy
  x           entropy / plain (the target: at most 2)
  table       the first 12 hex digits of the SHA-256 of the table printed with --entropy
  run file    the same of what spinflux.load reads back from its --save file (the
              entropies, overlaps, observables and final state, as bytes; the file's
              own bytes carry the date), "-" without h5py
  same        whether the two modules' tables and run files are the same (a * after a
              run file: a module's own repeats differed)
With --repeats r each module runs each case r times, taking turns; the times are the best.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _harness import timed

CASES = {
    "ising n=20": ["--model", "ising", "--n", "20", "--times", "0:5:51"],
    "xxz n=24": ["--model", "xxz", "--delta", "0.5", "--open", "--n", "24", "--times", "0:4:41"],
}


# Run in the measured module's own Python: the bytes of what its load reads back.
LOADED_DIGEST = """
import hashlib, sys
import numpy as np
import spinflux
r = spinflux.load(sys.argv[1])
h = hashlib.sha256()
for name in sorted(r.entropies):
    h.update(np.ascontiguousarray(r.entropies[name]).tobytes())
for name in sorted(r.observables):
    h.update(np.ascontiguousarray(r.observables[name]).tobytes())
h.update(np.ascontiguousarray(r.overlaps).tobytes())
h.update(np.ascontiguousarray(r.state).tobytes())
print(h.hexdigest()[:12])
"""


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def quench(python, args, threads):
    command = [python, "-m", "spinflux", "quench", *args, "--threads", str(threads)]
    seconds, done = timed(
        lambda: subprocess.run(command, capture_output=True, text=True, check=True), 1
    )
    return seconds, done.stdout


def run_file_digest(python, path):
    """The digest of the run file's contents, or "-" where the module cannot read it."""
    r = subprocess.run([python, "-c", LOADED_DIGEST, path], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--compare", default=None, help="another Python whose module to measure")
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--repeats", type=int, default=1, help="runs of each; the best is shown")
    args = ap.parse_args()
    pythons = [("this", sys.executable)] + ([("other", args.compare)] if args.compare else [])
    print(
        f"# --threads {args.threads}; affinity {sorted(os.sched_getaffinity(0))}; "
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
    )
    print(
        f"{'case':<12} {'module':<6} {'plain s':>8} {'entropy s':>10} {'x':>6} "
        f"{'table':>12} {'run file':>12} {'same':>5}"
    )
    have_h5py = subprocess.run([sys.executable, "-c", "import h5py"]).returncode == 0
    for name in args.cases.split(","):
        rows = []
        # The modules take turns within a case, so that a change of load hits both.
        best = {label: [float("inf"), float("inf")] for label, _ in pythons}
        digests = {}
        with tempfile.TemporaryDirectory() as tmp:
            for repeat in range(args.repeats):
                for label, python in pythons:
                    path = os.path.join(tmp, f"{label}{repeat}.h5")
                    save = ["--save", path] if have_h5py else []
                    # Both runs write a run file, so that the ratio is of the entropies alone.
                    plain_save = ["--save", path + ".plain"] if have_h5py else []
                    plain, _ = quench(python, [*CASES[name], *plain_save], args.threads)
                    with_entropy, table = quench(
                        python, [*CASES[name], "--entropy", *save], args.threads
                    )
                    stored = run_file_digest(python, path) if have_h5py else "-"
                    best[label] = [min(best[label][0], plain), min(best[label][1], with_entropy)]
                    digests.setdefault(label, set()).add((digest(table), stored))
        for label, _ in pythons:
            # A module whose repeats disagree shows its first digests and "no".
            (table, stored), *others = sorted(digests[label])
            rows.append((label, *best[label], table, stored if not others else stored + "*"))
        same = "yes" if len({row[3:] for row in rows}) == 1 else "no"
        for label, plain, with_entropy, table, stored in rows:
            print(
                f"{name:<12} {label:<6} {plain:>8.2f} {with_entropy:>10.2f} "
                f"{with_entropy / plain:>6.2f} {table:>12} {stored:>12} "
                f"{same if args.compare else '-':>5}",
                flush=True,
            )
    print(f"# load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
