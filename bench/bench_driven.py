"""Time to the first step of a driven ramp, and the cost of its steps.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment:

    python bench/bench_driven.py                      # n = 20, 2,000 steps
    python bench/bench_driven.py --compare /other/venv/bin/python

The ramp: H(t) = -sum Z_k Z_k+1 - g(t) sum X_k on an open chain, g(t) = 2 t / T
over T = 2 in the given number of steps (max_step = T / steps, one time each),
the default method (Chebyshev), rtol = 1e-8. Columns:
  start s     from the call to the first step: checking and planning every step
  step s      one step (two exponentials), the median of the first few
  start/step  how many steps the start costs
With --compare the same is measured with the other interpreter's module, the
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


def worker(job):
    import spinflux
    from spinflux import _evolve

    n, steps, T = job["n"], job["steps"], 2.0
    zz = spinflux.Hamiltonian([("I" * k + "ZZ" + "I" * (n - k - 2), -1.0) for k in range(n - 1)])
    x = spinflux.Hamiltonian([("I" * k + "X" + "I" * (n - k - 1), -1.0) for k in range(n)])
    Ht = spinflux.TimeDependentHamiltonian([(zz, 1.0), (x, lambda t: 2.0 * t / T)])
    times = np.linspace(0.0, T, steps + 1)[1:]
    psi = np.zeros(1 << n, dtype=complex)
    psi[0] = 1.0
    t0 = time.perf_counter()
    advance = _evolve._stepper(Ht, times, T / steps, "auto", 1e-8, job["threads"])
    start = time.perf_counter() - t0
    took = []
    for k in range(job["measure"]):
        t0 = time.perf_counter()
        psi = advance(psi, k, None)
        took.append(time.perf_counter() - t0)
    print(json.dumps({"start": start, "step": float(np.median(took))}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--measure", type=int, default=11, help="steps timed after the start")
    args = _harness.parse(ap, worker)
    if args is None:
        return
    cores = os.cpu_count() or 1
    threads = _harness.thread_counts(args)
    print(
        f"# n = {args.n}, {args.steps} steps; load average {os.getloadavg()[0]:.1f} on {cores} cores"
    )
    head = f"{'thr':>3} | {'start s':>8} {'step s':>8} {'start/step':>10}"
    if args.compare:
        head += f" | {'other start':>11} {'other step':>10} {'start/step':>10}"
    _harness.print_head(head)
    for t in threads:
        job = {"n": args.n, "steps": args.steps, "threads": t, "measure": args.measure}
        pair = _harness.both(args, __file__, job, f"{t:>3}")
        if pair is None:
            continue
        ours, other = pair
        line = f"{t:>3} | {ours['start']:8.3f} {ours['step']:8.4f} {ours['start'] / ours['step']:10.1f}"
        if other:
            line += (
                f" | {other['start']:11.3f} {other['step']:10.4f} "
                f"{other['start'] / other['step']:10.1f}"
            )
        print(line, flush=True)


if __name__ == "__main__":
    main()
