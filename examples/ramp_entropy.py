"""Ramp the transverse field of an Ising ring from h = 2 down to 0 through the
critical point h = 1, starting from |+...+>, and watch the half-chain
entanglement entropy grow.

    python examples/ramp_entropy.py [n]
"""

import sys

import numpy as np

import spinflux

n = int(sys.argv[1]) if len(sys.argv) > 1 else 12
duration = 4.0
bonds = spinflux.ising_chain(n, h=0.0, periodic=True).simplify()  # -sum Z Z
field = spinflux.ising_chain(n, j=0.0, periodic=True).simplify()  # -sum X
ramp = spinflux.TimeDependentHamiltonian(
    [(bonds, 1.0), (field, lambda t: 2.0 * (1 - t / duration))]
)

times = np.linspace(0.0, duration, 9)
result = spinflux.evolve(
    ramp, spinflux.product_state("+" * n), times, max_step=0.05, entropies={"S": range(n // 2)}
)
for t, s in zip(result.times, result["S"]):
    print(f"t = {t:4.2f}   h = {2 * (1 - t / duration):4.2f}   S(half chain) = {s:.4f}")
