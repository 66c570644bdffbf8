"""The measurement share of a quench: evolve with its measurements against its steps alone.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment:

    python bench/bench_measure.py                      # n = 20, the quench's 51 times
    python bench/bench_measure.py --compare /other/venv/bin/python

The job of `python -m spinflux quench`: the transverse-field Ising ring from |+...+>,
the default method, rtol = 1e-8, the magnetisation observable, at t = 0, 0.1, ..., 5.
Columns (each the best of a few runs):
  evolve s    spinflux.evolve with the observable, overlaps and norms at every time
  +entropy s  the same with the half-chain entropy at every time
  steps s     the same steps through the core's propagator alone, no measurement
  meas %      (evolve - steps) / evolve
  ent x       +entropy / evolve
With --compare every row is measured with the other interpreter's module too,
the two taking turns, and its columns follow.
"""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness


def worker(job):
    import _spinflux
    import spinflux

    n, threads = job["n"], job["threads"]
    H = spinflux.ising_chain(n, j=1.0, h=1.0, periodic=True)
    pattern = "+" * n
    psi = spinflux.product_state(pattern)
    times = np.linspace(0.0, 5.0, 51)
    # The command line's observable for this state: the mean X polarisation.
    obs = {
        "magnetisation": spinflux.Hamiltonian(
            [("I" * i + "X" + "I" * (n - 1 - i), 1.0 / n) for i in range(n)]
        )
    }
    # The propagator that method="auto" takes for a Hermitian H.
    propagate = _spinflux._evolve_chebyshev
    core = _harness.core_of(H)

    def steps():
        state = psi
        for dt in np.diff(times, prepend=0.0):
            if dt:
                state = propagate(core, state, float(dt), 1e-8, threads)

    r = job["repeats"]
    result = {
        "evolve": _harness.best_of(
            lambda: spinflux.evolve(H, psi, times, observables=obs, threads=threads), r
        ),
        "steps": _harness.best_of(steps, r),
        "entropy": _harness.best_of(
            lambda: spinflux.evolve(
                H,
                psi,
                times,
                observables=obs,
                threads=threads,
                entropies={"entropy": list(range(n // 2))},
            ),
            1,
        ),
    }
    print(json.dumps(result))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--repeats", type=int, default=3)
    args = _harness.parse(ap, worker)
    if args is None:
        return
    cores = os.cpu_count() or 1
    print(f"# n = {args.n}; load average {os.getloadavg()[0]:.1f} on {cores} cores")
    cols = f"{'evolve s':>8} {'+entropy s':>10} {'steps s':>8} {'meas %':>6} {'ent x':>5}"
    head = f"{'thr':>3} | {cols}"
    if args.compare:
        head += f" | {cols}"
    _harness.print_head(head)

    def cells(r):
        share = 100.0 * (r["evolve"] - r["steps"]) / r["evolve"]
        return (
            f"{r['evolve']:8.3f} {r['entropy']:10.3f} {r['steps']:8.3f} {share:6.1f} "
            f"{r['entropy'] / r['evolve']:5.2f}"
        )

    for t in _harness.thread_counts(args):
        job = {"n": args.n, "threads": t, "repeats": args.repeats}
        pair = _harness.both(args, __file__, job, f"{t:>3}")
        if pair is None:
            continue
        ours, other = pair
        line = f"{t:>3} | {cells(ours)}"
        if other:
            line += f" | {cells(other)}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
