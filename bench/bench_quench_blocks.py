"""The command line's quench of a ring in its symmetry blocks against --no-symmetries (the
sector, or the full space) and --full-space, side by side in one run.

Prints one table; checks that the tables agree to 1e-6 (the steps' rtol is 1e-8). Run from
the repository root, on the cores to measure:

    taskset -c 0-3 python bench/bench_quench_blocks.py --threads 4 --n 20 22 24

Cases, each with --periodic --times 0:2:11:
  tfim      quench --model ising --n N (from |+...+>: one block, momentum 0, even
            reflection, even flip; --no-symmetries is the full space)
  xxz neel  quench --model xxz --delta 0.5 --n N (from Neel: two blocks of the Sz = 0
            sector; --no-symmetries is the sector)
Columns (the wall time of one `python -m spinflux` process, the blocks' bases included):
  blocks s      the default, in the blocks
  plain s       --no-symmetries
  x             plain / blocks
  dimension     the blocks' dimension in all, and the plain space's
  diff          the largest difference between the two tables
"""

import argparse
import io
import re
import subprocess
import sys
import time

import numpy as np

CASES = {
    "tfim": ["--model", "ising", "--h", "0.8"],
    "xxz neel": ["--model", "xxz", "--delta", "0.5"],
}


def quench(args, threads):
    t0 = time.perf_counter()
    r = subprocess.run(
        [sys.executable, "-m", "spinflux", "quench", *args, "--threads", str(threads)],
        capture_output=True,
        text=True,
        check=True,
    )
    return time.perf_counter() - t0, r.stdout


def dimensions(header):
    found = re.search(r"dimension (\d+) in all", header)
    plain = re.search(r"dimension (\d+) of 2\^(\d+)", header) or re.search(
        r"the full space \(dimension 2\^(\d+)\)", header
    )
    total = int(found[1]) if found else None
    if plain is None:
        return total, None
    return total, int(plain[1]) if plain.lastindex == 2 else 2 ** int(plain[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--n", type=int, nargs="+", default=[20, 22])
    opts = parser.parse_args()
    print(
        f"{'case':>12} {'n':>3} {'blocks s':>9} {'plain s':>9} {'x':>6} "
        f"{'dimension':>22} {'diff':>8}"
    )
    for name, args in CASES.items():
        for n in opts.n:
            common = [*args, "--n", str(n), "--periodic", "--times", "0:2:11"]
            t_blocks, blocks = quench(common, opts.threads)
            t_plain, plain = quench([*common, "--no-symmetries"], opts.threads)
            a = np.loadtxt(io.StringIO(blocks), comments="#", ndmin=2)
            b = np.loadtxt(io.StringIO(plain), comments="#", ndmin=2)
            diff = float(np.max(np.abs(a - b)))
            assert diff < 1e-6, (name, n, diff)
            total, whole = dimensions(blocks)
            print(
                f"{name:>12} {n:3d} {t_blocks:9.2f} {t_plain:9.2f} {t_plain / t_blocks:6.1f} "
                f"{f'{total} of {whole}':>22} {diff:8.1e}"
            )


if __name__ == "__main__":
    main()
