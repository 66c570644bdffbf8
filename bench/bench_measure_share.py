"""What the cheap measurements cost against a quench with every option on: overlaps and
observables in spinflux.evolve, and the value per time of spinflux.correlation.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment, on the cores to measure:

    taskset -c 0-5 python bench/bench_measure_share.py --threads 6

The Ising ring at n = 20 from |+...+>, rtol 1e-8, 51 times to 5 (each the best of
--repeats runs). Rows:
  steps               the steps alone through the stepper evolve uses
  + overlaps, obs     evolve with the magnetisation and the energy (and the overlaps)
  every option        the same with the half-chain entropy and a run file (save=, all states)
  correlation         correlation(H, psi, Z0, Z0): two states stepped, one value per time
  two chains          the steps of its two states alone
share: the measurements' time (the row less its steps) against the quench with every
option on (correlation: against itself).
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def best(fn, repeats):
    out = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t0)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    import spinflux
    from spinflux._cli import half_chain, magnetisation
    from spinflux._evolve import _stepper

    n, threads, r = args.n, args.threads, args.repeats
    H = spinflux.ising_chain(n, j=1.0, h=1.0, periodic=True)
    psi = spinflux.product_state("+" * n)
    times = np.linspace(0.0, 5.0, 51)
    obs = {"magnetisation": magnetisation("+" * n), "energy": H}
    z0 = spinflux.Hamiltonian([("Z" + "I" * (n - 1), 1.0)])
    advance = _stepper(H, times, None, "chebyshev", 1e-8, threads)

    def steps(copies=1):
        for _ in range(copies):
            state = psi
            for k in range(len(times)):
                state = advance(state, k, None)

    def every_option():
        with tempfile.TemporaryDirectory() as folder:
            spinflux.evolve(H, psi, times, observables=obs, threads=threads,
                            entropies={"entropy": half_chain(n)},
                            save=os.path.join(folder, "run.h5"), save_states="all")

    t_steps = best(steps, r)
    t_obs = best(lambda: spinflux.evolve(H, psi, times, observables=obs, threads=threads), r)
    t_all = best(every_option, 1)
    t_corr = best(lambda: spinflux.correlation(H, psi, z0, z0, times, threads=threads), r)
    t_two = best(lambda: steps(2), r)
    print(f"# n = {n}, {threads} threads; affinity {sorted(os.sched_getaffinity(0))}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'row':<18} {'s':>8} {'share':>7}")
    print(f"{'steps':<18} {t_steps:>8.2f}")
    print(f"{'+ overlaps, obs':<18} {t_obs:>8.2f} {(t_obs - t_steps) / t_all:>7.1%}")
    print(f"{'every option':<18} {t_all:>8.2f}")
    print(f"{'correlation':<18} {t_corr:>8.2f} {(t_corr - t_two) / t_corr:>7.1%}")
    print(f"{'two chains':<18} {t_two:>8.2f}")


if __name__ == "__main__":
    main()
