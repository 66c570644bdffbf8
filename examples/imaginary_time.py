"""The ground state of the transverse-field Ising ring by imaginary-time projection,
exp(-tau H) psi for growing tau, against the exact free-fermion energy.

    python examples/imaginary_time.py [n]
"""

import sys

import numpy as np

import spinflux

n = int(sys.argv[1]) if len(sys.argv) > 1 else 16
H = spinflux.ising_chain(n, h=1.5, periodic=True)
psi = spinflux.product_state("+" * n)
result = spinflux.evolve_imaginary(H, psi, [0.5, 1, 2, 4, 8, 16])

# Even fermion parity (where |+...+> lives): antiperiodic momenta.
k = np.pi * (2 * np.arange(n) + 1) / n
exact = -np.sum(np.sqrt(1 + 1.5**2 - 2 * 1.5 * np.cos(k)))
for tau, energy in zip(result.taus, result.energies):
    print(f"tau = {tau:5.1f}   <H> = {energy:.12f}")
print(f"free fermions E0 = {exact:.12f}, {result.products} products")
