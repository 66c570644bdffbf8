"""Small spaces at long times: the default method against a dense reference, side by side.

Prints a table; checks nothing. Run from the repository root with the module
installed in the current environment, and optionally another interpreter whose
module to compare with (the one before a change):

    python bench/bench_small_space.py --threads 4
    python bench/bench_small_space.py --threads 4 --compare /path/to/other/python

The transverse-field Ising ring of the quench command (j = h = 1, periodic), from
|+...+>, evolve(H, psi, [0, t/2, t]) with method "auto" and rtol 1e-8: two steps
of t/2, as ``python -m spinflux quench --n N --times 0:T:3``. One fresh process
per measurement.

  path      what the plan of a step of t/2 does: series (products with H, term
            by term) or dense (the whole matrix: its eigendecomposition, or below
            65 states its exponential)
  seconds   wall time of the evolve call. A series that would run longer than
            --budget seconds is timed on a shorter step and scaled by the planned
            products (marked ~)
  error     |psi(t) - psi_ref(t)| with psi_ref from numpy's eigh of the dense
            matrix (its own error is about t u |H|, as ours); - where estimated
  rtol      the tolerance asked for: 1e-8, or the rounding floor 4 e u |t/2| sum|coeff|
            when that is larger (evolve refuses less)
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness

RTOL = 1e-8


def worker(job):
    import json

    import _spinflux
    import spinflux

    n, t, threads = job["n"], job["t"], job["threads"]
    H = spinflux.ising_chain(n, periodic=True)
    psi = spinflux.product_state("+" * n)
    times = np.linspace(0.0, t, 3)
    core = _harness.core_of(H)
    plan = _spinflux._step_plan(core, t / 2, RTOL, "chebyshev", threads)
    # evolve refuses an rtol below what rounding allows: ask for the floor there.
    rtol = max(RTOL, plan["rtol_floor"])
    out = {"path": plan["method"], "rtol": rtol}
    # A series step costs about the same per product: estimate a long one from
    # a short one rather than wait for it.
    per_product = None
    if plan["method"] == "series":
        short = t / 2
        while True:
            p = _spinflux._step_plan(core, short, rtol, "chebyshev", threads)
            if p["products"] <= 20000 or short < 1e-3:
                break
            short /= 2
        start = time.perf_counter()
        spinflux.evolve(H, psi, short, rtol=rtol, threads=threads)
        per_product = (time.perf_counter() - start) / max(p["products"], 1)
    estimate = None if per_product is None else 2 * plan["products"] * per_product
    if estimate is not None and estimate > job["budget"]:
        out.update(seconds=estimate, estimated=True, error=None)
    else:
        start = time.perf_counter()
        got = spinflux.evolve(H, psi, times, rtol=rtol, threads=threads).state
        out.update(seconds=time.perf_counter() - start, estimated=False)
        w, v = np.linalg.eigh(H.to_matrix())
        want = v @ (np.exp(-1j * t * w) * (v.conj().T @ psi))
        out["error"] = float(np.linalg.norm(got - want))
    print(json.dumps(out))


def cell(r):
    if r is None:
        return f"{'failed':>30}"
    seconds = f"{'~' if r['estimated'] else ''}{r['seconds']:.3g}"
    error = "-" if r["error"] is None else f"{r['error']:.1e}"
    return f"{r['path']:>7} {seconds:>9} {error:>8} {r['rtol']:>8.1e}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="6,8,10")
    ap.add_argument("--times", default="1e3,1e6")
    ap.add_argument("--budget", type=float, default=60.0, help="longest series to wait for [s]")
    args = _harness.parse(ap, worker)
    if args is None:
        return
    threads = _harness.thread_counts(args)[-1]
    print(f"Ising ring, |+...+>, times [0, t/2, t], rtol {RTOL:g}, {threads} threads")
    head = f"{'path':>7} {'seconds':>9} {'error':>8} {'rtol':>8}"
    compare = f"   |  before: {head}   speed-up" if args.compare else ""
    print(f"{'n':>3} {'t':>7}  {head}{compare}")
    for n in [int(x) for x in args.sizes.split(",")]:
        for t in [float(x) for x in args.times.split(",")]:
            job = {"n": n, "t": t, "threads": threads, "budget": args.budget}
            pair = _harness.both(args, __file__, job, f"n = {n}, t = {t:g}")
            if pair is None:
                continue
            ours, other = pair
            row = f"{n:>3} {t:>7.0e}  {cell(ours)}"
            if args.compare:
                speedup = "" if other is None else f"{other['seconds'] / ours['seconds']:>9.3g}x"
                row += f"   |          {cell(other)}   {speedup}"
            print(row, flush=True)


if __name__ == "__main__":
    main()
