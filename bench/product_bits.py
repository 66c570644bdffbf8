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
import platform
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE = (
    "core/pauli_word.cpp",
    "core/hamiltonian.cpp",
    "core/operator.cpp",
    "core/word_groups.cpp",
    "core/spectral_bounds.cpp",
    "core/product.cpp",
)


def build(root, tmp, tag):
    """The digest helper built from this tree's product_bits.cpp and root's core."""
    flags = ["g++", "-std=c++17", "-O3", "-ffp-contract=off", "-fopenmp", "-I", root]
    levels = (
        [("baseline", "x86-64"), ("avx2", "x86-64-v3"), ("avx512", "x86-64-v4")]
        if platform.machine() in ("x86_64", "AMD64")
        else [("baseline", None)]
    )
    objs = []
    for name, arch in levels:
        march = [f"-march={arch}", "-mtune=generic"] if arch else []
        for src in ("core/product_isa.cpp", "sector/sector_isa.cpp"):
            obj = os.path.join(tmp, f"{tag}_{os.path.basename(src)[:-4]}_{name}.o")
            subprocess.run([*flags, *march, "-c", os.path.join(root, src), "-o", obj], check=True)
            objs.append(obj)
    exe = os.path.join(tmp, f"bits_{tag}")
    srcs = [os.path.join(ROOT, "bench/product_bits.cpp"), *(os.path.join(root, p) for p in CORE)]
    subprocess.run([*flags, *srcs, *objs, "-o", exe], check=True)
    return exe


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
