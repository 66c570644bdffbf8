"""The dynamical structure factor S(pi, omega) of the Heisenberg ring's ground state
and the density of states, by the kernel polynomial method.

    python examples/structure_factor.py [n]
"""

import sys

import numpy as np
from scipy.sparse.linalg import eigsh

import spinflux

n = int(sys.argv[1]) if len(sys.argv) > 1 else 14
H = spinflux.xxz_chain(n, delta=1.0, periodic=True)
energies, vectors = eigsh(H.as_linear_operator(), k=1, which="SA")
# S^z_pi = n^-1/2 sum_j (-1)^j Z_j / 2
szq = spinflux.Hamiltonian(
    [("I" * i + "Z" + "I" * (n - 1 - i), (-1) ** i / (2 * n**0.5)) for i in range(n)]
)
s = spinflux.spectral_function(H, vectors[:, 0], szq, np.linspace(0, 10, 201), moments=400)
peak = s.omegas[np.argmax(s.values)]
print(
    f"S(pi, omega): largest at omega = {peak:.2f}; sum rule <S_-q S_q> = {s.moments[0]:.6f}, "
    f"of which the grid 0..10 holds {np.trapezoid(s.values, s.omegas):.6f}"
)

dos = spinflux.density_of_states(H, 256, moments=200, samples=4, seed=0)
print(
    f"density of states: integral {np.trapezoid(dos.values, dos.omegas):.4f}, "
    f"mean energy {np.trapezoid(dos.omegas * dos.values, dos.omegas):+.4f} "
    f"(trace H / 2^n = {H.identity_coeff.real:+.4f}, up to the stochastic trace's error)"
)
