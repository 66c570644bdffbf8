"""Energy and specific heat of the open transverse-field Ising chain by quantum
typicality, against the exact free-fermion formulas.

    python examples/thermal.py [n]
"""

import sys

import numpy as np

import spinflux

n = int(sys.argv[1]) if len(sys.argv) > 1 else 16
j, h = 1.0, 0.8
H = spinflux.ising_chain(n, j=j, h=h)
mx = spinflux.Hamiltonian([("I" * i + "X" + "I" * (n - 1 - i), 1 / n) for i in range(n)])
betas = np.linspace(0.0, 3.0, 7)
result = spinflux.thermal(H, betas, {"mx": mx}, samples=8, seed=1)

# H = sum_k eps_k (n_k - 1/2): eps_k the singular values of the bidiagonal 2h, 2j matrix.
eps = np.linalg.svd(
    np.diag(np.full(n, 2 * h)) + np.diag(np.full(n - 1, 2 * j), 1), compute_uv=False
)
print("  beta   energy (free fermions)        specific heat (free fermions)   <X>")
for k, beta in enumerate(betas):
    x = beta * eps / 2
    energy = -np.sum(eps / 2 * np.tanh(x))
    heat = np.sum(x**2 / np.cosh(x) ** 2)
    print(
        f"  {beta:4.2f}  {result.energy[k]:9.4f} +- {result.energy_error[k]:.4f} ({energy:9.4f})"
        f"   {result.specific_heat[k]:7.4f} +- {result.specific_heat_error[k]:.4f} ({heat:7.4f})"
        f"   {result['mx'][k]:.4f}"
    )
