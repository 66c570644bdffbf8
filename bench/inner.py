"""The inner product <a|b> that overlaps, norms and expectation values use: the core's
chunked sum (_spinflux._inner, the same bits for every thread count) against NumPy's
einsum loop (the package's former inner product) and np.vdot (BLAS), side by side.

Prints the median time of each, and the ratios to einsum, per vector length. Checks
nothing. Run from anywhere, with the package installed:

    python bench/inner.py [threads]
"""

import os
import statistics
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

import _spinflux


def median_seconds(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else min(8, os.cpu_count() or 1)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    head = (
        f"{'n':>3} {'einsum ms':>10} {'vdot ms':>9} {'core x1 ms':>11} {f'core x{threads} ms':>12}"
        f" | {'x1/einsum':>9} {f'x{threads}/einsum':>10}"
    )
    print(head)
    print("-" * len(head))
    rng = np.random.default_rng(1)
    for n in (12, 16, 20, 24):
        a = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
        b = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
        repeats = 50 if n <= 16 else 9
        t_einsum = median_seconds(lambda: np.einsum("i,i->", a.conj(), b), repeats)  # noqa: B023
        with threadpool_limits(limits=1, user_api="blas"):
            t_vdot = median_seconds(lambda: np.vdot(a, b), repeats)  # noqa: B023
        t_one = median_seconds(lambda: _spinflux._inner(a, b, 1), repeats)  # noqa: B023
        t_many = median_seconds(lambda: _spinflux._inner(a, b, threads), repeats)  # noqa: B023
        print(
            f"{n:>3} {1e3 * t_einsum:>10.3f} {1e3 * t_vdot:>9.3f} {1e3 * t_one:>11.3f} "
            f"{1e3 * t_many:>12.3f} | {t_one / t_einsum:>9.2f} {t_many / t_einsum:>10.2f}"
        )


if __name__ == "__main__":
    main()
