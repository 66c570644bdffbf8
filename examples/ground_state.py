"""The ground state of the transverse-field Ising ring at its critical point by
SciPy's eigsh on the matrix-free operator, against the exact free-fermion energy.

    python examples/ground_state.py [n]
"""

import sys

import numpy as np
from scipy.sparse.linalg import eigsh

import spinflux

n = int(sys.argv[1]) if len(sys.argv) > 1 else 16
H = spinflux.ising_chain(n, h=1.0, periodic=True)
energies, vectors = eigsh(H.as_linear_operator(), k=1, which="SA")

k = np.pi * (2 * np.arange(n) + 1) / n
exact = -np.sum(np.sqrt(2 - 2 * np.cos(k)))
print(f"eigsh E0 = {energies[0]:.12f}, free fermions {exact:.12f}")
print(f"half-chain entropy {spinflux.entanglement_entropy(vectors[:, 0], range(n // 2)):.6f}")
