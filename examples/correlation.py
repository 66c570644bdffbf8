"""The spin autocorrelation <Z_0(t) Z_0(0)> of an XXZ ring in a random state,
which stands in for infinite temperature, by evolving psi and Z_0 psi side by side.

    python examples/correlation.py [n]
"""

import sys

import numpy as np

import spinflux

n = int(sys.argv[1]) if len(sys.argv) > 1 else 14
H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
z0 = spinflux.Hamiltonian([("Z" + "I" * (n - 1), 1.0)])
rng = np.random.default_rng(1)
psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)

times = np.linspace(0.0, 4.0, 9)
for t, c in zip(times, spinflux.correlation(H, psi, z0, z0, times)):
    print(f"t = {t:4.2f}   <Z0(t) Z0(0)> = {c.real:+.5f} {c.imag:+.5f}i")
