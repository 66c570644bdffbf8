"""Spectral bounds of long Pauli sums against one product of the same sum.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment:

    python bench/bench_bounds.py                       # n = 20, 10^3 to 10^5 terms
    python bench/bench_bounds.py --compare /other/venv/bin/python

The sums are shaped like second-quantised Hamiltonians: every word flips the
bits of one of count / 16 random x masks (2 or 4 sites, X or Y on each) and
carries Z strings on random other sites, real coefficients. Columns:
  groups      distinct x masks
  bounds      the Gershgorin pass (_spectral_bounds on a fresh Hamiltonian), s
  product     one product (_apply) of the same sum, best of a few, s
  b/p         bounds / product
With --compare, every row is measured with the other interpreter's module too,
the two taking turns, and its columns follow (the machine's load hits both).
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness


def sum_terms(n, count, seed=11):
    rng = np.random.default_rng(seed)
    masks = []
    for _ in range(max(1, count // 16)):
        sites = rng.choice(n, 2 if rng.random() < 0.5 else 4, replace=False)
        masks.append({int(s) for s in sites})
    terms = []
    for _ in range(count):
        flip = masks[rng.integers(len(masks))]
        letters = [
            ("X" if rng.random() < 0.5 else "Y")
            if k in flip
            else ("Z" if rng.random() < 0.3 else "I")
            for k in range(n)
        ]
        terms.append((float(rng.normal()), "".join(letters)))
    return terms


def worker(job):
    import _spinflux

    terms = sum_terms(job["n"], job["count"])
    words = [_spinflux._PauliWord(complex(c), s) for c, s in terms]
    t = job["threads"]
    H = _spinflux._Hamiltonian(words)
    psi = np.random.default_rng(1).normal(size=1 << job["n"]) + 0j
    best_p = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        _spinflux._apply(H, psi, t)
        best_p = min(best_p, time.perf_counter() - t0)
    best_b = float("inf")
    for _ in range(2):
        fresh = _spinflux._Hamiltonian(words)  # the bounds are cached per Hamiltonian
        t0 = time.perf_counter()
        _spinflux._spectral_bounds(fresh, t)
        best_b = min(best_b, time.perf_counter() - t0)
    groups = len({s.replace("Y", "X").replace("Z", "I") for _, s in terms})
    print(json.dumps({"bounds": best_b, "product": best_p, "groups": groups}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--counts", default="1000,10000,50000,100000")
    args = _harness.parse(ap, worker)
    if args is None:
        return
    cores = os.cpu_count() or 1
    threads = _harness.thread_counts(args)
    print(f"# n = {args.n}; load average {os.getloadavg()[0]:.1f} on {cores} cores")
    head = f"{'terms':>6} {'groups':>6} {'thr':>3} | {'bounds s':>8} {'product s':>9} {'b/p':>6}"
    if args.compare:
        head += f" | {'other b':>8} {'other p':>8} {'b/p':>6} {'speed-up':>8}"
    _harness.print_head(head)
    for count in [int(c) for c in args.counts.split(",")]:
        for t in threads:
            job = {"n": args.n, "count": count, "threads": t}
            pair = _harness.both(args, __file__, job, f"{count:>6}")
            if pair is None:
                continue
            ours, other = pair
            line = (
                f"{count:>6} {ours['groups']:>6} {t:>3} | {ours['bounds']:8.3f} "
                f"{ours['product']:9.4f} {ours['bounds'] / ours['product']:6.2f}"
            )
            if other:
                line += (
                    f" | {other['bounds']:8.3f} {other['product']:8.4f} "
                    f"{other['bounds'] / other['product']:6.2f} "
                    f"{other['bounds'] / ours['bounds']:8.1f}"
                )
            print(line, flush=True)


if __name__ == "__main__":
    main()
