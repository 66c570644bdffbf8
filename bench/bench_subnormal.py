"""Imaginary time on states whose parts decay far below the norm: time per product.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment, and another build's interpreter beside it:

    OMP_NUM_THREADS=4 python bench/bench_subnormal.py --compare /other/venv/bin/python
    python bench/bench_subnormal.py --n 12 --tau 300 --threads 4

Rows, each in a fresh process:
  random      evolve_imaginary(xxz_chain(n, delta=1), random psi, tau): every
              sector of the magnetisation but the ground state's decays, down
              past the smallest normal float of the unit-norm state
  sz0         the same psi projected to the ground state's sector (Sz = 0):
              the same products, no part that decays away
  thermal     thermal(xxz_chain(n, delta=1), beta = 2 tau, 1 sample): the same
              sweep from a random state
  subnormal   one product H.apply on a state of subnormal amplitudes (best of
              50), and in 'sub' how many times the time of one on normal
              amplitudes: what subnormals cost this machine's kernels
Columns: s (seconds), products, us/product, sub (subnormal parts of the state at
the end: real and imaginary parts below the smallest normal float, not zero).
With --compare each row is measured with the other interpreter's module too, the
two taking turns, and its columns follow.
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness


def subnormal_parts(x):
    parts = np.concatenate([x.real, x.imag])
    return int(((parts != 0) & (np.abs(parts) < np.finfo(float).tiny)).sum())


def worker(job):
    import spinflux

    n, tau, threads = job["n"], job["tau"], job["threads"]
    H = spinflux.xxz_chain(n, delta=1.0)
    rng = np.random.default_rng(0)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    if job["row"] == "sz0":
        ones = np.array([bin(s).count("1") for s in range(2**n)])
        psi = np.where(ones == n // 2, psi, 0.0)
    if job["row"] == "subnormal":
        tiny = np.finfo(float).tiny
        best = {}
        for name, scale in (("normal", 1.0), ("subnormal", tiny * 2.0**-20)):
            state = psi / np.abs(psi).max() * scale
            best[name] = min(
                timed(lambda state=state: H.apply(state, threads=threads))[1] for _ in range(50)
            )
        print(
            json.dumps(
                {"s": best["subnormal"], "products": 1, "sub": best["subnormal"] / best["normal"]}
            )
        )
        return
    if job["row"] == "thermal":
        _, s = timed(lambda: spinflux.thermal(H, [2.0 * tau], samples=1, seed=0, threads=threads))
        print(json.dumps({"s": s, "products": None, "sub": None}))
        return
    run, s = timed(lambda: spinflux.evolve_imaginary(H, psi, tau, threads=threads))
    print(json.dumps({"s": s, "products": run.products, "sub": subnormal_parts(run.state)}))


def timed(call):
    start = time.perf_counter()
    out = call()
    return out, time.perf_counter() - start


def cells(r):
    if r is None:
        return ["-"] * 4
    per = f"{1e6 * r['s'] / r['products']:.1f}" if r["products"] else "-"
    sub = r["sub"]
    sub = "-" if sub is None else (f"x{sub:.2f}" if isinstance(sub, float) else str(sub))
    return [f"{r['s']:.2f}", "-" if r["products"] is None else str(r["products"]), per, sub]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=14)
    ap.add_argument("--tau", type=float, default=600.0)
    ap.add_argument("--rows", default="random,sz0,thermal,subnormal")
    args = _harness.parse(ap, worker)
    if args is None:
        return
    threads = int(args.threads or os.environ.get("OMP_NUM_THREADS", "4"))
    print(f"# xxz_chain({args.n}, delta=1), tau = {args.tau:g}, {threads} threads, rtol 1e-8")
    head = ["row", "s", "products", "us/product", "sub"]
    if args.compare:
        head += ["other s", "other products", "other us/product", "other sub"]
    print("  ".join(f"{h:>16}" for h in head))
    for row in args.rows.split(","):
        job = {"row": row, "n": args.n, "tau": args.tau, "threads": threads}
        pair = _harness.both(args, __file__, job, row)
        if pair is None:
            continue
        ours, other = pair
        line = [row, *cells(ours)] + (cells(other) if args.compare else [])
        print("  ".join(f"{c:>16}" for c in line), flush=True)


if __name__ == "__main__":
    main()
