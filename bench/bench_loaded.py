"""Speed on a machine that is doing something else: 0, 1 and 2 cores kept busy.

    python bench/bench_loaded.py                      # Ising and XXZ, n = 20 and 22
    python bench/bench_loaded.py --compare main=/path/to/other/venv/bin/python
    python bench/bench_loaded.py --sizes 20 --busy 0,1 --no-quspin

For each load (k other cores kept busy by child processes running
``while True: pass``, started before and stopped after the load's rows), each
model and size, and each build (this interpreter's spinflux, and every
--compare LABEL=PYTHON beside it), a fresh worker process times

  evolve   spinflux.evolve(H, psi, 2.0): default method and rtol, best of --repeat
  apply    one H psi through H.apply, the best of --repeat runs of
           --products products each, per product

at threads = None (the build's default team) and all cores, all - 1, all - 2 and half of
them, the thread counts taking turns. QuSpin's expm_multiply_parallel(...).dot
(tolerance 1e-8, OMP_NUM_THREADS = the column's count, every core for None)
runs at the --quspin-sizes.

Columns: the time at each thread count; best: the fastest count; none/best: the
time at the fastest count over the time at threads = None (1 means None is the
best choice, the aim is at least 0.85 under load). The machine's other users
share the cores too: each table begins with `uptime`, and only ratios taken in
one run mean anything. Checks nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

from _harness import (
    Busy,
    add_builds,
    builds_of,
    cores,
    csr_from_masks,
    model,
    row,
    run_or_exit,
    uptime,
)

THETA = 2.0
RTOL = 1e-8


def thread_counts() -> list[int | None]:
    """None, all cores, all - 1, all - 2 and half, without repeats."""
    c = cores()
    out: list[int | None] = [None]
    for t in (c, c - 1, c - 2, c // 2):
        if t >= 1 and t not in out:
            out.append(t)
    return out


def label(t: int | None) -> str:
    return "None" if t is None else str(t)


# ------------------------------------------------------------------ workers
def spinflux_worker(job: dict) -> dict:
    import numpy as np

    import spinflux

    H, pattern = model(job["model"], job["n"])
    psi = spinflux.product_state(pattern)
    x = np.asarray(psi, dtype=np.complex128)
    threads = [None if t is None else int(t) for t in job["threads"]]
    evolve = {label(t): float("inf") for t in threads}
    apply = {label(t): float("inf") for t in threads}
    spinflux.evolve(H, psi, THETA)  # first touch of the pages, spectral bounds
    for _ in range(job["repeat"]):
        for t in threads:
            kw = {} if t is None else {"threads": t}
            start = time.perf_counter()
            spinflux.evolve(H, psi, THETA, **kw)
            evolve[label(t)] = min(evolve[label(t)], time.perf_counter() - start)
            start = time.perf_counter()
            for _ in range(job["products"]):
                H.apply(x, **kw)
            per = (time.perf_counter() - start) / job["products"]
            apply[label(t)] = min(apply[label(t)], per)
    return {"evolve": evolve, "apply": apply}


def quspin_worker(job: dict) -> dict:
    import numpy as np
    from quspin.tools.evolution import expm_multiply_parallel

    import spinflux

    H, pattern = model(job["model"], job["n"])
    psi = np.asarray(spinflux.product_state(pattern), dtype=np.complex128)
    n = job["n"]
    A = csr_from_masks(n, [(c, label_) for label_, c in H.terms], 1.0)
    op = expm_multiply_parallel(A, a=-1j * THETA)
    op._tol = np.array(RTOL, dtype=op._tol.dtype)  # the same tolerance as ours
    op._calculate_partition()
    best = float("inf")
    for _ in range(job["repeat"]):
        start = time.perf_counter()
        op.dot(psi)
        best = min(best, time.perf_counter() - start)
    return {"evolve": best}


# ------------------------------------------------------------------- driver
def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="20,22")
    ap.add_argument("--models", default="ising,xxz")
    ap.add_argument("--busy", default="0,1,2")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--products", type=int, default=20)
    add_builds(ap)
    ap.add_argument("--no-quspin", action="store_true")
    ap.add_argument("--quspin-sizes", default="20")
    ap.add_argument("--quspin-repeat", type=int, help="QuSpin's best of (default: --repeat)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        job = json.loads(args.worker)
        out = spinflux_worker(job) if job["kind"] == "spinflux" else quspin_worker(job)
        print(json.dumps(out))
        return

    builds = builds_of(args)
    threads = thread_counts()
    heads = [label(t) for t in threads]
    have_quspin = not args.no_quspin
    if have_quspin:
        try:
            import quspin  # noqa: F401
        except ImportError:
            have_quspin = False
    quspin_sizes = {int(v) for v in args.quspin_sizes.split(",") if v}
    print(
        f"# {cores()} cores; theta = {THETA}; evolve best of {args.repeat}; apply best of "
        f"{args.repeat} x {args.products} products; QuSpin "
        f"{'at n in ' + args.quspin_sizes if have_quspin else 'not run'}, best of "
        f"{args.quspin_repeat or args.repeat}"
    )
    widths = [4, 6, 3, 8, 9] + [max(8, len(h)) for h in heads] + [8, 9]
    for k in (int(v) for v in args.busy.split(",")):
        print()
        print(f"## {k} other core(s) busy; {uptime()}")
        print(row(["busy", "model", "n", "build", "what", *heads, "best", "none/best"], widths))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        with Busy(k):
            for name in args.models.split(","):
                for n in (int(v) for v in args.sizes.split(",")):
                    lines = []
                    for build, python in builds:
                        job = {
                            "kind": "spinflux",
                            "model": name,
                            "n": n,
                            "threads": threads,
                            "repeat": args.repeat,
                            "products": args.products,
                        }
                        res = run_or_exit(python, __file__, job)
                        for what in ("evolve", "apply"):
                            times = res[what]
                            lines.append((build, what, [times[h] for h in heads]))
                    if have_quspin and n in quspin_sizes:
                        # QuSpin's None is every core: one run per distinct count.
                        by_count: dict[int, float] = {}
                        for t in threads:
                            count = cores() if t is None else t
                            if count in by_count:
                                continue
                            env = dict(os.environ, OMP_NUM_THREADS=str(count))
                            job = {
                                "kind": "quspin",
                                "model": name,
                                "n": n,
                                "repeat": args.quspin_repeat or args.repeat,
                            }
                            by_count[count] = run_or_exit(sys.executable, __file__, job, env)[
                                "evolve"
                            ]
                        qs = [by_count[cores() if t is None else t] for t in threads]
                        lines.append(("quspin", "evolve", qs))
                    for build, what, times in lines:
                        best = min(range(len(times)), key=lambda i: times[i])
                        unit = 1e3 if what == "apply" else 1.0
                        cells = [f"{v * unit:.3f}" for v in times]
                        print(
                            row(
                                [
                                    str(k),
                                    name,
                                    str(n),
                                    build,
                                    what + (" ms" if unit > 1 else " s"),
                                    *cells,
                                    heads[best],
                                    f"{times[best] / times[0]:.2f}",
                                ],
                                widths,
                            ),
                            flush=True,
                        )
        print(f"# after: {uptime()}")


if __name__ == "__main__":
    main()
