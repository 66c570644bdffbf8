"""Chebyshev against the Taylor and Krylov propagators and QuSpin: products and time.

Prints three tables; checks nothing. Run from the repository root with the
module installed in the current environment (QuSpin optional):

    python bench/bench_chebyshev.py                      # everything below
    python bench/bench_chebyshev.py --sizes 20 --threads 1,8 --no-quench

Tables:
  products    residual products one call would do, Ising and XXZ chains (the
              open chains of bench.py, n = 12) at L = |theta| sum|coeff|:
              Chebyshev from its plan; Taylor as degree x substeps and Krylov
              as (2 dim - 1) x substeps from the a-priori selection (Taylor may
              stop a substep's series a term or two early).
  end to end  theta = 2, rtol = 1e-8: the default spinflux.evolve (a fresh
              Hamiltonian each call, so its spectral bounds are computed in
              the time), _evolve_higham on the core Hamiltonian, and QuSpin's
              expm_multiply_parallel(...).dot at the same thread count in a
              fresh process (construction not timed). Best of --runs, side by
              side in one run. err: |x - x_higham| / |x_higham|.
  quench      python -m spinflux quench --n 20 (51 times, default model,
              state and threads) with the default method against
              --method krylov, the default before method="auto", and taylor.
"""

import argparse
import math
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness

# The script whose worker runs QuSpin in a process of its own.
BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench.py")

THETA = 2.0
RTOL = 1e-8


def taylor_products(L, rtol):
    """degree x substeps of the Taylor propagator's a-priori selection."""
    lam = math.log(math.log1p(rtol / 2))
    best = None
    for m in range(1, 56):
        g = (m + 1) * math.log(L) - math.lgamma(m + 2)
        s = max(1, math.ceil(math.exp(max((g - lam) / m, 0.0))))
        while g - m * math.log(s) > lam:
            s += 1
        if best is None or m * s < best:
            best = m * s
    return best


def krylov_products(N, L, rtol):
    """(2 dim - 1) x substeps of the Krylov propagator's a-priori selection."""
    lam = math.log(rtol / 2)
    best = None
    for m in range(2, min(N, 64) + 1):
        g = m * math.log(L) + math.log(2.0) - math.lgamma(m + 1)
        s = max(1, math.ceil(math.exp(max((g - lam) / (m - 1), 0.0))))
        while g - (m - 1) * math.log(s) > lam:
            s += 1
        cost = (2 * m - 1) * s
        if best is None or cost < best:
            best = cost
    return best


def products_table():
    import _spinflux

    n = 12
    print(f"products per call (n = {n}; chains as in bench.py)")
    head = (
        f"{'model':>6} {'L':>6} {'R':>7} {'rtol':>6} | {'cheb K':>6} {'cheb':>5} "
        f"{'taylor':>6} {'krylov':>6} | {'ch/ta':>6} {'target <= 0.4':>13}"
    )
    _harness.print_head(head)
    for model in ("ising", "xxz"):
        terms = _harness.MODELS[model](n)
        core = _harness.spinflux_hamiltonian(terms)
        norm = sum(abs(c) for c, _ in terms)
        lo, hi = _spinflux._spectral_bounds(core)
        for L in (50.0, 200.0, 1000.0):
            theta = L / norm
            for rtol in (1e-8, 1e-12):
                plan = _spinflux._step_plan(core, theta, rtol, "chebyshev")
                K, cheb = plan["terms"], plan["products"]
                tay = taylor_products(L, rtol)
                kry = krylov_products(2**n, L, rtol)
                ratio = cheb / tay
                print(
                    f"{model:>6} {L:>6.0f} {theta * (hi - lo) / 2:>7.1f} {rtol:>6.0e} | "
                    f"{K:>6} {cheb:>5} {tay:>6} {kry:>6} | {ratio:>6.3f} "
                    f"{'met' if ratio <= 0.4 else 'missed':>13}"
                )
    print()


def end_to_end_table(sizes, threads_list, runs, quspin):
    import _spinflux
    import spinflux

    print(f"end to end, theta = {THETA}, rtol = {RTOL} (s, best of {runs})")
    head = (
        f"{'model':>6} {'n':>3} {'thr':>3} | {'auto s':>8} {'higham s':>8} {'quspin s':>8} | "
        f"{'hi/auto':>7} {'qs/auto':>7} | {'err auto':>8} {'err qs':>8} | targets >=3x, >=8x"
    )
    _harness.print_head(head)
    for n in sizes:
        for model in ("ising", "xxz"):
            terms = _harness.MODELS[model](n)
            labels = [(s, c) for c, s in terms]
            psi = _harness.state(n)
            core = _harness.spinflux_hamiltonian(terms)
            for threads in threads_list:
                # timed calls each lambda at once: the loop variables are bound.
                t_auto, x_auto = _harness.timed(
                    lambda labels=labels, psi=psi, threads=threads: spinflux.evolve(
                        spinflux.Hamiltonian(labels), psi, THETA, rtol=RTOL, threads=threads
                    ),
                    runs,
                )
                t_hi, x_hi = _harness.timed(
                    lambda: _spinflux._evolve_higham(core, psi, THETA, RTOL, threads),  # noqa: B023
                    runs,
                )
                t_qs = x_qs = None
                if quspin:
                    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                    path = os.path.join(quspin, f"qs_{model}_{n}_{threads}.npy")
                    best = math.inf
                    for _ in range(runs):
                        job = {"kind": "quspin", "model": model, "n": n, "out": path}
                        res = _harness.run(sys.executable, BENCH, job, env)
                        if res is None:
                            print("  quspin failed")
                            break
                        best = min(best, res["time"])
                    if math.isfinite(best):
                        t_qs, x_qs = best, np.load(path)
                ref = np.linalg.norm(x_hi)
                e_auto = np.linalg.norm(x_auto - x_hi) / ref
                e_qs = None if x_qs is None else np.linalg.norm(x_qs - x_hi) / ref
                r_hi = t_hi / t_auto
                r_qs = None if t_qs is None else t_qs / t_auto
                met = (
                    ("met" if r_hi >= 3 else "missed")
                    + "/"
                    + ("n/a" if r_qs is None else "met" if r_qs >= 8 else "missed")
                )
                print(
                    f"{model:>6} {n:>3} {threads:>3} | {t_auto:>8.3f} {t_hi:>8.3f} "
                    f"{_harness.fmt(t_qs, '.3f', 8)} | {r_hi:>7.2f} {_harness.fmt(r_qs, '.2f', 7)} | "
                    f"{e_auto:>8.1e} {_harness.fmt(e_qs, '.1e', 8)} | {met}",
                    flush=True,
                )
    print()


def quench_table(n, runs):
    print(
        f"quench main job: python -m spinflux quench --n {n} (51 times, all cores; "
        "one process each, its start included)"
    )
    times = {}
    for method in ("auto", "krylov", "taylor"):
        args = ["quench", "--n", str(n)] + ([] if method == "auto" else ["--method", method])
        command = [sys.executable, "-m", "spinflux", *args]
        times[method] = _harness.best_of(
            lambda command=command: subprocess.run(command, capture_output=True, check=True),
            runs,
        )
    head = f"{'method':>22} {'s':>8} {'x auto':>7}"
    _harness.print_head(head)
    for method, t in times.items():
        label = {"auto": "auto (default now)", "krylov": "krylov (default before)"}.get(
            method, method
        )
        print(f"{label:>22} {t:>8.2f} {t / times['auto']:>7.2f}")
    ratio = times["krylov"] / times["auto"]
    print(
        f"target >= 3x over the previous default: {'met' if ratio >= 3 else 'missed'} "
        f"({ratio:.2f}x)"
    )
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="20,22")
    ap.add_argument("--threads", default=None, help="comma-separated; default 1 and all cores")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--no-quspin", action="store_true")
    ap.add_argument("--no-products", action="store_true")
    ap.add_argument("--no-end-to-end", action="store_true")
    ap.add_argument("--no-quench", action="store_true")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    threads = [int(t) for t in args.threads.split(",")] if args.threads else [1, cores]
    sizes = [int(s) for s in args.sizes.split(",")]
    try:
        import quspin  # noqa: F401

        have_quspin = not args.no_quspin
    except ImportError:
        have_quspin = False
    print(f"# {cores} cores available; quspin {'run' if have_quspin else 'not run'}\n")
    if not args.no_products:
        products_table()
    if not args.no_end_to_end:
        import tempfile

        with tempfile.TemporaryDirectory() as tmp:
            end_to_end_table(sizes, threads, args.runs, tmp if have_quspin else None)
    if not args.no_quench:
        quench_table(20, args.runs)


if __name__ == "__main__":
    main()
