"""The Krylov propagator's cost per Lanczos step, in products, idle and under load.

    python bench/bench_krylov.py                      # Ising and XXZ, n = 20 and 22
    python bench/bench_krylov.py --compare old=/path/to/other/venv/bin/python
    python bench/bench_krylov.py --sizes 20 --repeat 2

For each row (1 thread on an idle machine; all cores with 0, 1 and 2 other
cores kept busy by child processes running ``while True: pass``, started
before and stopped after the load's rows), each model and size and each build
(this interpreter's spinflux, and every --compare LABEL=PYTHON beside it), a
fresh worker process times, taking turns,

  evolve   _spinflux._evolve_krylov(H, psi, --theta, 1e-8, threads), best of --repeat
  product  one residual product with fused sums, through _spinflux._kpm_moments:
           the time for 2 --products + 2 moments less that for 2 (--products
           more products, each one parallel region over reused buffers), best of
           --repeat, per product
  apply    one H psi through _spinflux._apply (a fresh output array each time,
           whose pages the product touches first), best of --repeat runs of
           --products products each, per product

Columns: the evolve time, the products it plans (each is one Lanczos step of
the basis or of its rebuild), the time per step, and that time in products
measured in the same worker (1.00 would be a step that costs no more than a
product with fused sums);
for each --compare build, this build's step time over that one's (new/old;
below 1 is faster), then the same for step/product (the step in each build's
own products: steadier when the machine's load changes between the workers). The machine's other users share the cores too: each table
begins with `uptime`, and only ratios taken in one run mean anything. Checks
nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _harness import Busy, add_builds, builds_of, cores, model, row, run_or_exit, uptime

RTOL = 1e-8


def worker(job: dict) -> dict:
    import numpy as np

    import _spinflux
    import spinflux

    H, pattern = model(job["model"], job["n"])
    x = np.asarray(spinflux.product_state(pattern), dtype=np.complex128)
    core = _spinflux._Hamiltonian([_spinflux._PauliWord(complex(c), s) for s, c in H.terms])
    t, theta = job["threads"], job["theta"]
    products = _spinflux._step_plan(core, theta, RTOL, "krylov", t)["products"]
    _spinflux._evolve_krylov(core, x, theta, RTOL, t)  # first touch, spectral bounds
    count = 2 * job["products"] + 2
    _spinflux._kpm_moments(core, x, count, t)
    evolve = product = apply = float("inf")
    for _ in range(job["repeat"]):
        start = time.perf_counter()
        _spinflux._evolve_krylov(core, x, theta, RTOL, t)
        evolve = min(evolve, time.perf_counter() - start)
        start = time.perf_counter()
        _spinflux._kpm_moments(core, x, 2, t)
        middle = time.perf_counter()
        _spinflux._kpm_moments(core, x, count, t)
        more = (time.perf_counter() - middle) - (middle - start)
        product = min(product, more / job["products"])
        start = time.perf_counter()
        for _ in range(job["products"]):
            _spinflux._apply(core, x, t)
        apply = min(apply, (time.perf_counter() - start) / job["products"])
    return {"evolve": evolve, "planned": products, "product": product, "apply": apply}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="20,22")
    ap.add_argument("--models", default="ising,xxz")
    ap.add_argument("--busy", default="0,1,2", help="loads for the all-cores rows")
    ap.add_argument("--theta", type=float, default=0.5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--products", type=int, default=20)
    add_builds(ap)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return

    builds = builds_of(args)
    c = cores()
    # (threads, busy cores): one thread idle, then all cores at each load.
    rows = [(1, 0)] + [(c, int(k)) for k in args.busy.split(",") if k]
    ratios = [f"/{name}" for name, _ in builds[1:]] + [f"s/p /{name}" for name, _ in builds[1:]]
    heads = [
        "threads",
        "busy",
        "model",
        "n",
        "build",
        "evolve s",
        "steps",
        "step ms",
        "product ms",
        "apply ms",
        "step/product",
        *ratios,
    ]
    widths = [max(5, len(h)) for h in heads]
    print(
        f"# {c} cores; theta = {args.theta}, rtol = {RTOL}; best of {args.repeat}; "
        f"product: best of {args.repeat} x {args.products}"
    )
    for threads, k in rows:
        print()
        print(f"## {threads} thread(s), {k} other core(s) busy; {uptime()}")
        print(row(heads, widths))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        with Busy(k):
            for name in args.models.split(","):
                for n in (int(v) for v in args.sizes.split(",")):
                    job = {
                        "model": name,
                        "n": n,
                        "threads": threads,
                        "theta": args.theta,
                        "repeat": args.repeat,
                        "products": args.products,
                    }
                    res = [run_or_exit(python, __file__, job) for _, python in builds]
                    step = [r["evolve"] / r["planned"] for r in res]
                    per = [st / r["product"] for st, r in zip(step, res)]
                    for i, ((build, _), r) in enumerate(zip(builds, res)):
                        cells = [
                            str(threads),
                            str(k),
                            name,
                            str(n),
                            build,
                            f"{r['evolve']:.3f}",
                            str(r["planned"]),
                            f"{step[i] * 1e3:.3f}",
                            f"{r['product'] * 1e3:.3f}",
                            f"{r['apply'] * 1e3:.3f}",
                            f"{per[i]:.2f}",
                        ]
                        cells += [f"{step[0] / s:.2f}" if i == 0 else "" for s in step[1:]]
                        cells += [f"{per[0] / p:.2f}" if i == 0 else "" for p in per[1:]]
                        print(row(cells, widths), flush=True)
        print(f"# after: {uptime()}")


if __name__ == "__main__":
    main()
