"""
Correlation functions at infinite temperature
=============================================

The spin autocorrelation of an XXZ ring,

.. math::

   C(t) = \\frac{1}{2^n} \\operatorname{tr}\\left[Z_0(t) Z_0(0)\\right], \\qquad
   Z_0(t) = e^{iHt} Z_0 e^{-iHt},

is the infinite-temperature average that decides how spin is transported.
A trace over :math:`2^n` states is out of reach for long chains, but one
random state :math:`|\\psi\\rangle` gives it to an error of order
:math:`2^{-n/2}` (typicality): :math:`C(t) \\approx
\\langle\\psi|Z_0(t) Z_0|\\psi\\rangle / \\langle\\psi|\\psi\\rangle`, which
:func:`spinflux.correlation` computes by evolving :math:`\\psi` and
:math:`Z_0\\psi` side by side.
"""

# %%
# One random state against the exact trace
# ----------------------------------------
# On 8 qubits the trace is still cheap with a dense eigendecomposition, which
# checks the estimate.

import matplotlib.pyplot as plt
import numpy as np

import spinflux


def z(site, n):
    return spinflux.Z(site).to_hamiltonian(n)


def random_state(n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=2**n) + 1j * rng.normal(size=2**n)


times = np.linspace(0.0, 6.0, 31)
n_small = 8
H_small = spinflux.xxz_chain(n_small, delta=0.5, periodic=True)
energies, basis = np.linalg.eigh(H_small.to_matrix())
z0 = basis.conj().T @ z(0, n_small).to_matrix() @ basis
phases = np.exp(1j * np.subtract.outer(energies, energies)[None] * times[:, None, None])
exact = np.einsum("tab,ab,ba->t", phases, z0, z0).real / 2**n_small

estimate = spinflux.correlation(
    H_small, random_state(n_small, 0), z(0, n_small), z(0, n_small), times
)
print(
    f"n = {n_small}: largest |estimate - trace| = {np.max(abs(estimate - exact)):.3f}"
    f" (2^(-n/2) = {2 ** (-n_small / 2):.3f})"
)

# %%
# Longer chains and the anisotropy
# --------------------------------
# At n = 14 one random state already gives a smooth curve. A larger
# anisotropy :math:`\Delta` slows the decay of the autocorrelation. None of
# the curves decays to 0: the total magnetisation :math:`\sum_i Z_i` is
# conserved, so a part of about 1/n of the initial correlation stays at
# site 0 on average. The free-fermion point :math:`\Delta = 0` revives
# near t = 4, when its few modes rephase on this small ring.

n = 14
fig, ax = plt.subplots(figsize=(6.4, 3.6), constrained_layout=True)
ax.plot(times, exact, "k:", label=f"exact trace, n = {n_small}, $\\Delta$ = 0.5")
for delta in (0.0, 0.5, 1.0, 1.5):
    H = spinflux.xxz_chain(n, delta=delta, periodic=True)
    c = spinflux.correlation(H, random_state(n, 1), z(0, n), z(0, n), times)
    ax.plot(times, c.real, label=f"$\\Delta$ = {delta}")
ax.set_xlabel("t")
ax.set_ylabel(r"$C(t)$")
ax.legend(fontsize="small")
plt.show()

# %%
# The light cone
# --------------
# :math:`\langle Z_r(t) Z_0(0)\rangle` for every site r shows the spin
# spreading from site 0 at a finite velocity.

n = 12
H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
psi = random_state(n, 2)
cone = np.array([spinflux.correlation(H, psi, z(r, n), z(0, n), times).real for r in range(n)])
shifted = np.roll(cone, n // 2, axis=0)  # site 0 in the middle
fig, ax = plt.subplots(figsize=(6.4, 3.6), constrained_layout=True)
image = ax.imshow(
    shifted,
    aspect="auto",
    origin="lower",
    extent=(times[0], times[-1], -n // 2 - 0.5, n - n // 2 - 0.5),
    cmap="RdBu_r",
    vmin=-0.5,
    vmax=0.5,
)
ax.set_xlabel("t")
ax.set_ylabel("r")
fig.colorbar(image, label=r"$\langle Z_r(t) Z_0(0)\rangle$")
plt.show()
