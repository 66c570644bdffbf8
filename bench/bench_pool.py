"""The entropies' workers against the propagator's team: a quench with the half-chain
entropy, its cores split between the two in every way, against the quench without it.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment, on the cores to split:

    taskset -c 0-5 python bench/bench_pool.py --threads 6
    taskset -c 0-1 python bench/bench_pool.py --threads 2 --cases ising

Cases: the command line's Ising quench at n = 20 (|+...+>, 51 times to 5) and the
README's XXZ quench at n = 24 (open, delta = 0.5, the Neel state in its sector, 41
times to 4), each through spinflux.evolve as the command line calls it. Columns
(each the best of --repeats runs, in a fresh process):
  workers     entropy workers (the team has the rest); "-" the quench without entropy
  s           wall time
  x           against the quench without entropy
  rule        * the split the package chooses for these threads
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness

CASES = {
    "ising": dict(model="ising", n=20, times=(0.0, 5.0, 51), sector=False),
    "xxz": dict(model="xxz", n=24, times=(0.0, 4.0, 41), sector=True),
}


def worker(job):
    import numpy as np

    import spinflux
    import spinflux._evolve as evolve_module
    from spinflux._cli import half_chain, magnetisation

    case = CASES[job["case"]]
    n, threads, workers = case["n"], job["threads"], job["workers"]
    if workers is not None:
        evolve_module.split = lambda cores, *_: (cores - workers, workers)
    if case["model"] == "ising":
        H = spinflux.ising_chain(n, j=1.0, h=1.0, periodic=True)
        pattern = "+" * n
    else:
        H = spinflux.xxz_chain(n, j=1.0, delta=0.5, periodic=False)
        pattern = ("01" * n)[:n]
    sector = spinflux.Sector(n, ones=pattern.count("1")) if case["sector"] else None
    psi = spinflux.product_state(pattern) if sector is None else sector.product_state(pattern)
    times = np.linspace(*case["times"])
    obs = {"magnetisation": magnetisation(pattern)}
    entropies = {"entropy": half_chain(n)} if job["entropy"] else None
    best = float("inf")
    for _ in range(job["repeats"]):
        t0 = time.perf_counter()
        spinflux.evolve(
            H, psi, times, observables=obs, threads=threads, entropies=entropies, sector=sector
        )
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", default="ising,xxz")
    ap.add_argument("--workers", default=None, help="comma-separated; default 0 .. threads-1")
    ap.add_argument("--repeats", type=int, default=1)
    args = _harness.parse(ap, worker)
    if args is None:
        return
    from spinflux._entropy_pool import split

    for threads in _harness.thread_counts(args):
        counts = [int(w) for w in args.workers.split(",")] if args.workers else list(range(threads))
        print(
            f"# {threads} threads; affinity {sorted(os.sched_getaffinity(0))}; "
            f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"
        )
        print(f"{'case':<8} {'workers':>7} {'s':>8} {'x':>6} {'rule':>5}")
        for name in args.cases.split(","):
            job = dict(
                case=name, threads=threads, workers=None, entropy=False, repeats=args.repeats
            )
            base = _harness.run(sys.executable, __file__, job)["seconds"]
            print(f"{name:<8} {'-':>7} {base:>8.2f} {1.0:>6.2f}", flush=True)
            for w in counts:
                job.update(workers=w, entropy=True)
                got = _harness.run(sys.executable, __file__, job)["seconds"]
                mark = "*" if split(threads)[1] == w else ""
                print(f"{name:<8} {w:>7} {got:>8.2f} {got / base:>6.2f} {mark:>5}", flush=True)


if __name__ == "__main__":
    main()
