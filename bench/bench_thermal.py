"""Imaginary time, thermal averages and spectral functions: products and time.

Prints three tables; checks nothing. Run from the repository root with the
module installed in the current environment (SciPy for the first table's
comparison):

    python bench/bench_thermal.py                  # everything below
    python bench/bench_thermal.py --threads 8 --n 18

Tables:
  imaginary   products of one evolve_imaginary call from a random state
              against tau a (a the spectral half-width), rtol 1e-8, n = 12:
              "tight" is -sum X_i, whose rigorous lower bound is the ground
              energy (products ~ sqrt(tau a)); "loose" the periodic Ising
              chain at h = 1, whose bound lies 0.27 a below the ground energy
              (products ~ tau a, the steps that keep the accuracy relative to
              the result). Beside them SciPy's expm_multiply of -tau H on the
              CSR matrix, same state, its time against ours and the
              distance of the normalised results (tight case).
  thermal     spinflux.thermal on the periodic Ising chain at n = --n, 10
              samples, 21 betas from 0 to 4: time, the products made, their
              share of the time (products times the time of one product
              measured alone in the same run) and the time in core calls.
  spectral    spectral_function of S^z_pi on the XXZ chain's Neel state at
              n = --n, 1000 moments: products (two moments each), time, and
              the time per product against one plain product of H.
"""

import argparse
import math
import os
import time
import warnings

import numpy as np
from _harness import core_of

import _spinflux
import spinflux

RTOL = 1e-8


def field(n, letter, coeff):
    return spinflux.Hamiltonian([("I" * i + letter + "I" * (n - 1 - i), coeff) for i in range(n)])


def half_width(H):
    lo, hi = _spinflux._spectral_bounds(core_of(H))
    return (hi - lo) / 2


def best_of(runs, call):
    """(the last result, the best time of runs calls)."""
    best = math.inf
    for _ in range(runs):
        start = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - start)
    return out, best


def imaginary_table():
    from scipy.sparse.linalg import expm_multiply

    n = 12
    rng = np.random.default_rng(0)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    cases = {"tight": field(n, "X", -1.0), "loose": spinflux.ising_chain(n, periodic=True)}
    widths = {name: half_width(H) for name, H in cases.items()}
    sparse = cases["tight"].to_sparse()
    print(f"imaginary time, n = {n}, rtol {RTOL:g}, 1 thread (4096 amplitudes), best of 3")
    print(
        f"{'tau a':>8} {'tight':>8} {'/sqrt':>7} {'loose':>8} {'/(tau a)':>9} "
        f"{'ours s':>9} {'scipy s':>9} {'scipy/ours':>10} {'difference':>10}"
    )
    for ta in (1, 3, 10, 30, 100, 300, 1000, 3000, 10000):
        row = {}
        for name, H in cases.items():
            tau = ta / widths[name]
            row[name] = best_of(
                3, lambda H=H, tau=tau: spinflux.evolve_imaginary(H, psi, tau, rtol=RTOL, threads=1)
            )
        ours = row["tight"][1]
        scipy_s, diff = float("nan"), float("nan")
        if ta <= 1000:
            # expm_multiply does not normalise: from about tau a = 1000 its terms
            # overflow and it returns NaN (shown as such).
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore", RuntimeWarning)
                exact, scipy_s = best_of(
                    3, lambda ta=ta: expm_multiply(-(ta / widths["tight"]) * sparse, psi)
                )
                diff = np.linalg.norm(row["tight"][0].state - exact / np.linalg.norm(exact))
        print(
            f"{ta:>8} {row['tight'][0].products:>8} {row['tight'][0].products / math.sqrt(ta):>7.2f} "
            f"{row['loose'][0].products:>8} {row['loose'][0].products / ta:>9.3f} {ours:>9.4f} "
            f"{scipy_s:>9.4f} {scipy_s / ours:>10.1f} {diff:>10.1e}"
        )
    print()


class CoreTimer:
    """Wraps the core calls that thermal makes, counting products and time."""

    def __init__(self):
        self.seconds = 0.0
        self.products = 0
        self._imaginary = _spinflux._evolve_imaginary
        self._apply = _spinflux._apply

    def __enter__(self):
        def imaginary(*args):
            start = time.perf_counter()
            out = self._imaginary(*args)
            self.seconds += time.perf_counter() - start
            self.products += out[3]
            return out

        def apply(*args):
            start = time.perf_counter()
            out = self._apply(*args)
            self.seconds += time.perf_counter() - start
            self.products += 1
            return out

        _spinflux._evolve_imaginary = imaginary
        _spinflux._apply = apply
        return self

    def __exit__(self, *exc):
        _spinflux._evolve_imaginary = self._imaginary
        _spinflux._apply = self._apply


def product_seconds(H, threads, repeats=20):
    """The mean time of one product of H with a state (with the identity part): a mean,
    as the calls it is compared with are timed in all."""
    core = core_of(H)
    psi = np.random.default_rng(1).normal(size=H.dimension) + 0j
    _spinflux._apply(core, psi, threads)
    start = time.perf_counter()
    for _ in range(repeats):
        _spinflux._apply(core, psi, threads)
    return (time.perf_counter() - start) / repeats


def thermal_table(n, threads):
    H = spinflux.ising_chain(n, periodic=True)
    betas = np.linspace(0.0, 4.0, 21)
    one = product_seconds(H, threads)
    with CoreTimer() as timer:
        start = time.perf_counter()
        spinflux.thermal(H, betas, samples=10, seed=0, threads=threads)
        total = time.perf_counter() - start
    print(
        f"thermal, periodic Ising chain n = {n}, 10 samples, 21 betas in [0, 4], "
        f"rtol {RTOL:g}, {threads} threads"
    )
    print(
        f"{'time s':>9} {'products':>9} {'1 product ms':>13} {'products share':>15} "
        f"{'core calls share':>17}"
    )
    print(
        f"{total:>9.2f} {timer.products:>9} {1e3 * one:>13.3f} "
        f"{timer.products * one / total:>15.1%} {timer.seconds / total:>17.1%}"
    )
    print()


def spectral_table(n, threads):
    H = spinflux.xxz_chain(n, periodic=True)
    neel = spinflux.product_state("01" * (n // 2) + "0" * (n % 2))
    szq = field(n, "Z", 0.5 / math.sqrt(n))
    szq = spinflux.Hamiltonian([(label, c * (-1) ** i) for i, (label, c) in enumerate(szq.terms)])
    one = product_seconds(H, threads)
    start = time.perf_counter()
    result = spinflux.spectral_function(H, neel, szq, 501, moments=1000, threads=threads)
    total = time.perf_counter() - start
    products = 1000 // 2
    print(
        f"spectral_function, periodic XXZ chain n = {n}, Neel state, S^z_pi, 1000 moments, "
        f"{threads} threads"
    )
    print(
        f"{'time s':>9} {'products':>9} {'per product ms':>15} {'plain product ms':>17} "
        f"{'ratio':>6} {'sum rule':>9}"
    )
    print(
        f"{total:>9.2f} {products:>9} {1e3 * total / products:>15.3f} {1e3 * one:>17.3f} "
        f"{total / products / one:>6.2f} {result.moments[0]:>9.6f}"
    )
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--n", type=int, default=20)
    parser.add_argument("--only", choices=["imaginary", "thermal", "spectral"])
    args = parser.parse_args()
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} (1 min average)")
    print()
    if args.only in (None, "imaginary"):
        imaginary_table()
    if args.only in (None, "thermal"):
        thermal_table(args.n, args.threads)
    if args.only in (None, "spectral"):
        spectral_table(args.n, args.threads)


if __name__ == "__main__":
    main()
