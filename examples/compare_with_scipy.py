"""Evolve a random state under an XXZ chain with both propagators and compare
with SciPy's expm_multiply on the same Hamiltonian as a sparse matrix.

    python examples/compare_with_scipy.py
"""

import time

import numpy as np
import scipy.sparse.linalg as spl

import spinflux

n, t = 14, 2.0
H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
rng = np.random.default_rng(0)
psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
psi /= np.linalg.norm(psi)

start = time.perf_counter()
reference = spl.expm_multiply(-1j * t * H.to_sparse(), psi)
print(f"scipy expm_multiply       {time.perf_counter() - start:8.3f} s")
for method in ("taylor", "krylov"):
    start = time.perf_counter()
    psi_t = spinflux.evolve(H, psi, t, method=method, rtol=1e-10)
    elapsed = time.perf_counter() - start
    error = np.linalg.norm(psi_t - reference)
    print(f"spinflux {method:<16} {elapsed:8.3f} s   |difference| = {error:.1e}")
