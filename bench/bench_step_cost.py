"""The fixed cost of one step of a time grid, in units of one product.

Prints one table (with `uptime`); checks nothing. Run from the repository root
with the module installed in the current environment:

    python bench/bench_step_cost.py                      # n = 20, 1 thread and all cores
    python bench/bench_step_cost.py --n 18 --steps 50 --threads 4
    python bench/bench_step_cost.py --pythons /path/a/bin/python,/path/b/bin/python

--pythons runs every row once under each interpreter (each with its own build
installed) in turn, so that two builds are compared side by side in one run.

For each model (the periodic Ising chain at h = 1 and the periodic XXZ chain
at delta = 0.5 of spinflux), thread count and method, side by side in one run:

  prod ms    the time of one residual product inside the propagator: one long
             step of the same method (about --long products, so its own fixed
             cost is below 1% of it) divided by its products. `_apply` ms is
             the public H psi for comparison (it returns a new array).
  p/step     residual products per step of the grid. From the workspace's
             counter where the build has one (the products the propagators
             ran, a Taylor series cut short included), else from the core's
             plan (_step_plan "products"); where both exist they are compared
             and a difference is printed as "plan N". Krylov stops early only
             at a breakdown, Chebyshev never.
  core ms    one step of the propagator loop that evolve runs (one _Workspace,
             each step into the other of two buffers), --steps steps of dt.
  fixed      (core ms - p/step * prod ms) / prod ms: what a step costs beyond
             its products, in products.
  evolve     the same for spinflux.evolve over the grid, which also measures
             the overlap <psi|psi(t)> at every time: `meas` is the core's part
             of that measurement alone (the largest part for the unit scale and
             the pair of inner products), in products, included in `evolve` fixed.

Times are the best of --runs.
"""

import argparse
import os
import subprocess
import time

import numpy as np

import _spinflux
import spinflux

RTOL = 1e-8


def models(n):
    return {
        "ising": spinflux.ising_chain(n, h=1.0, periodic=True),
        "xxz": spinflux.xxz_chain(n, delta=0.5, periodic=True),
    }


def best(runs, f):
    """(least time of runs calls of f, what the last call returned)."""
    out = value = None
    for _ in range(runs):
        t0 = time.perf_counter()
        value = f()
        dt = time.perf_counter() - t0
        out = dt if out is None else min(out, dt)
    return out, value


def planned_products(core, theta, method, threads):
    return _spinflux._step_plan(core, theta, RTOL, method, threads)["products"]


def core_hamiltonian(H):
    return _spinflux._Hamiltonian([_spinflux._PauliWord(complex(c), s) for s, c in H.terms])


def core_loop(H, psi, times, method, threads):
    """The propagator loop that evolve runs, without its measurements: one workspace,
    each step into the other of two buffers; the products the propagators ran."""
    ws = _spinflux._Workspace(core_hamiltonian(H), method)
    state, spare = psi.copy(), np.empty_like(psi)
    for dt in np.diff(times, prepend=0.0):
        ws._step_into(state, spare, float(dt), RTOL, threads)
        state, spare = spare, state
    return state, ws._products()


def row(name, H, psi, method, threads, args):
    core = core_hamiltonian(H)
    dt = args.dt
    times = dt * np.arange(1, args.steps + 1)
    # One long step of about args.long products gives the product's time.
    theta_long = dt
    while planned_products(core, theta_long, method, threads) < args.long:
        theta_long *= 1.25
    p_long = planned_products(core, theta_long, method, threads)
    long_times = np.array([theta_long])
    t_long, (_, counted_long) = best(
        args.runs, lambda: core_loop(H, psi, long_times, method, threads)
    )
    if counted_long is not None:
        p_long = counted_long
    t_prod = t_long / p_long
    t_apply, _ = best(args.runs, lambda: _spinflux._apply(core, psi, threads))

    planned = planned_products(core, dt, method, threads)
    t_core, (_, counted) = best(args.runs, lambda: core_loop(H, psi, times, method, threads))
    t_core /= args.steps
    p_step = planned if counted is None else counted / args.steps
    t_evolve, _ = best(
        args.runs, lambda: spinflux.evolve(H, psi, times, method=method, threads=threads)
    )
    t_evolve /= args.steps
    t_meas, _ = best(
        args.runs,
        lambda: [
            (_spinflux._largest_part(psi, threads), _spinflux._inner_pair(psi, psi, threads))
            for _ in range(10)
        ],
    )
    t_meas /= 10
    fixed = (t_core - p_step * t_prod) / t_prod
    fixed_evolve = (t_evolve - p_step * t_prod) / t_prod
    plan_note = "" if counted is None or planned == p_step else f" plan {planned}"
    print(
        f"{name:6} {threads:3d} {method:10} {t_prod * 1e3:8.3f} {t_apply * 1e3:9.3f} "
        f"{p_step:7.2f}{plan_note} {t_core * 1e3:8.3f} {fixed:6.2f} {fixed_evolve:7.2f} "
        f"{t_meas / t_prod:5.2f}",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=20)
    parser.add_argument("--threads", default=f"1,{len(os.sched_getaffinity(0))}")
    parser.add_argument("--methods", default="chebyshev,taylor,krylov")
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--dt", type=float, default=0.01)
    parser.add_argument("--long", type=int, default=300)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--models", default="ising,xxz")
    parser.add_argument("--pythons", default="")
    parser.add_argument("--rows-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if not args.rows_only:
        print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        print(f"n = {args.n}, {args.steps} steps of dt = {args.dt}, rtol = {RTOL}")
        print(
            f"{'model':6} {'thr':>3} {'method':10} {'prod ms':>8} {'_apply ms':>9} "
            f"{'p/step':>7} {'core ms':>8} {'fixed':>6} {'evolve':>7} {'meas':>5}"
        )
    rng = np.random.default_rng(7)
    N = 2**args.n
    psi = rng.normal(size=N) + 1j * rng.normal(size=N)
    psi /= np.linalg.norm(psi)
    for threads in [int(t) for t in args.threads.split(",")]:
        for name in args.models.split(","):
            for method in args.methods.split(","):
                if not args.pythons:
                    row(name, models(args.n)[name], psi, method, threads, args)
                    continue
                for python in args.pythons.split(","):
                    flags = [
                        f"--{k.replace('_', '-')}={v}"
                        for k, v in vars(args).items()
                        if k not in ("pythons", "rows_only", "threads", "models", "methods")
                    ]
                    subprocess.run(
                        [
                            python,
                            __file__,
                            *flags,
                            "--rows-only",
                            f"--threads={threads}",
                            f"--models={name}",
                            f"--methods={method}",
                        ],
                        check=True,
                    )
    if not args.rows_only:
        print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
