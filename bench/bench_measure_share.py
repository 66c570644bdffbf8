"""What the cheap measurements cost against a quench with every option on: overlaps and
observables in spinflux.evolve, and the value per time of spinflux.correlation.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment, on the cores to measure:

    taskset -c 0-5 python bench/bench_measure_share.py --threads 6

The Ising ring at n = 20 from |+...+>, rtol 1e-8, 51 times to 5. The measurements are
timed by themselves (51 calls on an evolved state, the best of --repeats), since on a
loaded machine the difference of two whole runs is noise. Rows:
  every option        evolve with the magnetisation and the energy, the half-chain
                      entropy and a run file (save=, all states): the whole call
  overlaps, obs       51 x the overlap and both observables, on the team that call uses
  correlation         correlation(H, psi, Z0, Z0): the whole call
  its values          51 x <psi(t)|Z0|(Z0 psi)(t)>, on all the threads
share: against the quench with every option on (its values: against correlation).
"""

import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _harness import best_of


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    import spinflux
    from spinflux._cli.quench import half_chain, magnetisation
    from spinflux._entropy_pool import split
    from spinflux._states import inner_scaled, matrix_element, overlap_and_values, unit_scaled

    n, threads, r = args.n, args.threads, args.repeats
    H = spinflux.ising_chain(n, j=1.0, h=1.0, periodic=True)
    psi = spinflux.product_state("+" * n)
    times = np.linspace(0.0, 5.0, 51)
    obs = {"magnetisation": magnetisation("+" * n), "energy": H}
    z0 = spinflux.Hamiltonian([("Z" + "I" * (n - 1), 1.0)])
    state = spinflux.evolve(H, psi, 1.0, threads=threads)
    team = split(threads, 16 * len(psi))[0]
    unit, _ = unit_scaled(psi, team)
    norm2 = inner_scaled(unit, unit, team)
    cores = [op._core_hamiltonian() for op in obs.values()]
    z_core = z0._core_hamiltonian()

    def every_option():
        with tempfile.TemporaryDirectory() as folder:
            spinflux.evolve(
                H,
                psi,
                times,
                observables=obs,
                threads=threads,
                entropies={"entropy": half_chain(n)},
                save=os.path.join(folder, "run.h5"),
                save_states="all",
            )

    def measurements():
        for _ in times:
            overlap_and_values(unit, norm2, state, cores, team)

    def values():
        for _ in times:
            matrix_element(state, z_core, state, threads)

    t_all = best_of(every_option, 1)
    t_meas = best_of(measurements, r)
    t_corr = best_of(lambda: spinflux.correlation(H, psi, z0, z0, times, threads=threads), 1)
    t_values = best_of(values, r)
    print(
        f"# n = {n}, {threads} threads (team {team} beside the entropies); affinity "
        f"{sorted(os.sched_getaffinity(0))}; load average {os.getloadavg()[0]:.1f} on "
        f"{os.cpu_count()} cores"
    )
    print(f"{'row':<18} {'s':>8} {'share':>7}")
    print(f"{'every option':<18} {t_all:>8.2f}")
    print(f"{'overlaps, obs':<18} {t_meas:>8.2f} {t_meas / t_all:>7.1%}")
    print(f"{'correlation':<18} {t_corr:>8.2f}")
    print(f"{'its values':<18} {t_values:>8.2f} {t_values / t_corr:>7.1%}")


if __name__ == "__main__":
    main()
