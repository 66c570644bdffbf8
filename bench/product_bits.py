"""The grouped product's output bits in two source trees, case by case.

Builds bench/product_bits.cpp against this tree's core and against another
tree's (--against), runs both over Ising, XXZ and random 4-local sums with
complex coefficients for n = 3 to 20 (beta = 0, beta != 0, and a tile sink),
on every instruction-set path the machine has and the given thread counts, and
prints one row per case with both digests and whether they agree. A change to
the tile loop must leave every row "same":

    python bench/product_bits.py --against /work/main --threads 1,4,15
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(root, tmp, tag):
    """The digest helper built from this tree's product_bits.cpp and root's core."""
    return _harness.build_helper(
        tmp, root=root, main=os.path.join(ROOT, "bench/product_bits.cpp"), name=f"bits_{tag}"
    )


def digests(exe, paths, threads):
    out = subprocess.run([exe, paths, threads], capture_output=True, text=True, check=True).stdout
    return dict(line.rsplit(" ", 1) for line in out.splitlines())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--against", required=True, help="the other source tree")
    ap.add_argument("--threads", default="1,4,15")
    ap.add_argument("--paths", default="baseline,avx2,avx512")
    ap.add_argument("--all", action="store_true", help="print every row, not only differences")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ours = digests(build(ROOT, tmp, "ours"), args.paths, args.threads)
        theirs = digests(
            build(os.path.abspath(args.against), tmp, "theirs"), args.paths, args.threads
        )
    differ = 0
    print(f"{'case':40} {'this tree':>16} {'other tree':>16}  result")
    for case in sorted(set(ours) | set(theirs)):
        a, b = ours.get(case, "-"), theirs.get(case, "-")
        same = a == b
        differ += not same
        if args.all or not same:
            print(f"{case:40} {a:>16} {b:>16}  {'same' if same else 'DIFFERENT'}")
    print(f"{len(ours)} cases, {differ} different")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
