"""Time from SIGINT to KeyboardInterrupt during a long evolution.

Starts a child process that evolves a random n-qubit state for a time long
enough to take minutes, sends it SIGINT after a few seconds and reports how
long the child took to raise KeyboardInterrupt (both clocks are the system's
monotonic clock), with the child's psi checked unchanged.

    python bench/interrupt.py [--n 24] [--threads 8] [--wait 4]
"""

from __future__ import annotations

import argparse
import signal
import subprocess
import sys
import time

CHILD = r"""
import sys, time
import numpy as np
import _spinflux
import spinflux

n, threads, method = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
H = spinflux.xxz_chain(n, delta=0.7, periodic=True)
core = _spinflux._Hamiltonian([_spinflux._PauliWord(complex(c), s) for s, c in H.terms])
rng = np.random.default_rng(1)
psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
before = psi.copy()
evolve = {"krylov": _spinflux._evolve_krylov, "taylor": _spinflux._evolve_higham}[method]
done = [0, 0]
def progress(d, t):
    done[0], done[1] = d, t
print("ready", flush=True)
try:
    evolve(core, psi, 1e4, 1e-10, threads, progress)
    print("finished", flush=True)
except KeyboardInterrupt:
    stopped = time.monotonic()
    print(f"stopped {stopped!r} {np.array_equal(psi, before)} {done[0]} {done[1]}", flush=True)
"""


def measure(n: int, threads: int, method: str, wait: float) -> tuple[float, bool, int, int]:
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(n), str(threads), method],
        stdout=subprocess.PIPE,
        text=True,
    )
    assert child.stdout is not None
    assert child.stdout.readline().strip() == "ready"
    time.sleep(wait)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    line = child.stdout.readline().split()
    child.wait(timeout=60)
    if not line or line[0] != "stopped":
        raise SystemExit(f"the child did not stop: {line}")
    return float(line[1]) - sent, line[2] == "True", int(line[3]), int(line[4])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=24)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--wait", type=float, default=4.0)
    args = parser.parse_args()
    print(
        f"{'method':8} {'n':>3} {'threads':>7} {'latency [ms]':>12} {'psi same':>8} "
        f"{'products done/planned':>24}"
    )
    for method in ("krylov", "taylor"):
        latency, same, done, total = measure(args.n, args.threads, method, args.wait)
        print(
            f"{method:8} {args.n:3d} {args.threads:7d} {1e3 * latency:12.1f} {same!s:>8} "
            f"{done:>11d}/{total:<12d}"
        )


if __name__ == "__main__":
    main()
