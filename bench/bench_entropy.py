"""One half-chain entropy's decomposition on one BLAS thread: the SVD against the Gram
matrix's eigenvalues.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment, pinned to one core for a clean number:

    taskset -c 3 python bench/bench_entropy.py              # n = 16, 20, 24
    taskset -c 3 python bench/bench_entropy.py --n 16,20    # skip the minutes of n = 24

Rows: the full space (one 2^(n/2) x 2^(n/2) matrix) and the sector of n/2 ones (one
block per number of ones of the half, the largest C(n/2, n/4) square), for a random
state; then square matrices of a few sizes, where the Gram matrix starts to pay.
Columns (each the best of --repeats runs, one run at n = 24):
  svd s     numpy's SVD, values only
  gram s    the Gram matrix from real products and its eigenvalues (spinflux._schmidt)
  svd/gram  the speed-up
  |dS|      the two entropies' difference
"""

import argparse
import os

import numpy as np
from _harness import best_of
from threadpoolctl import threadpool_limits

import spinflux
from spinflux import _schmidt
from spinflux._measure import entropy_of_probabilities


def random_state(rng, size):
    psi = rng.normal(size=size) + 1j * rng.normal(size=size)
    return psi / np.linalg.norm(psi)


def row(label, blocks, repeats):
    def svd():
        return np.concatenate([np.linalg.svd(b, compute_uv=False) ** 2 for b in blocks])

    def gram():
        return np.concatenate([np.linalg.eigvalsh(_schmidt.gram(b)) for b in blocks])

    with threadpool_limits(limits=1, user_api="blas"):
        t_svd = best_of(svd, repeats)
        t_gram = best_of(gram, repeats)
        ds = abs(entropy_of_probabilities(svd(), 1.0) - entropy_of_probabilities(gram(), 1.0))
    largest = max(blocks, key=lambda b: min(b.shape)).shape
    print(
        f"{label:<26} {len(blocks):>6} {largest[0]:>5}x{largest[1]:<5} "
        f"{t_svd:>9.4f} {t_gram:>9.4f} {t_svd / t_gram:>9.2f} {ds:>9.1e}",
        flush=True,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", default="16,20,24")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(20261219)
    print(
        f"# one BLAS thread; affinity {sorted(os.sched_getaffinity(0))}; "
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
    )
    print(
        f"{'case':<26} {'blocks':>6} {'largest':>11} {'svd s':>9} {'gram s':>9} "
        f"{'svd/gram':>9} {'|dS|':>9}"
    )
    for n in (int(x) for x in args.n.split(",")):
        repeats = 1 if n >= 24 else args.repeats
        half = 1 << (n // 2)
        full = random_state(rng, 2**n).reshape(half, half)
        row(f"n = {n} full space", [full], repeats)
        sector = spinflux.Sector(n, ones=n // 2)
        psi = random_state(rng, sector.dimension)
        mask = sum(1 << (n - 1 - q) for q in range(n // 2))
        blocks = sector._core._schmidt_blocks(psi, mask, 1)
        row(f"n = {n} Sector(n, ones={n // 2})", blocks, repeats)
    for m in (8, 16, 32, 64, 128, 256, 512):
        row(f"{m} x {m} matrix", [random_state(rng, m * m).reshape(m, m)], args.repeats)


if __name__ == "__main__":
    main()
