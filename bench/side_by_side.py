"""What bench_bounds.py and bench_driven.py share: workers in fresh processes,
measured with this interpreter's module and, with --compare, another's."""

import argparse
import json
import os
import subprocess
import sys


def parse(ap, worker):
    """The arguments, with --threads and --compare added; None after running the worker."""
    ap.add_argument("--threads", default=None, help="comma-separated; default 1 and all cores")
    ap.add_argument("--compare", default=None, help="another Python whose module to measure")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return None
    return args


def thread_counts(args):
    cores = os.cpu_count() or 1
    return [int(t) for t in args.threads.split(",")] if args.threads else sorted({1, cores})


def run(python, script, job):
    """The JSON line the worker of script prints for job, run by python; None if it fails."""
    r = subprocess.run(
        [python, os.path.abspath(script), "--worker", json.dumps(job)],
        capture_output=True,
        text=True,
    )
    if r.returncode != 0:
        print(r.stderr.strip().splitlines()[-1:], file=sys.stderr)
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def both(args, script, job, label):
    """(ours, other) for job, this interpreter's module first (other None without
    --compare); None, after a row saying label failed, when ours fails."""
    ours = run(sys.executable, script, job)
    other = run(args.compare, script, job) if args.compare else None
    if ours is None:
        print(f"{label} failed")
        return None
    return ours, other
