"""
Temperature and spectra: imaginary time, thermal averages, structure factors
============================================================================

The Chebyshev engine that evolves in real time also evolves in imaginary
time, :math:`e^{-\\tau H}\\psi`, which gives ground states by projection and,
with random states, thermal averages at any temperature; and its moments
give spectral functions by the kernel polynomial method. Each result below
is checked against exact diagonalisation on a small chain.

The command line has the same for the model chains::

    python -m spinflux thermal --model ising --n 16 --periodic --betas 0:4:21 --plot thermal.png
    python -m spinflux spectrum --model xxz --n 16 --periodic --op Sz --q pi
"""

# %%
# Imaginary time projects onto the ground state
# ---------------------------------------------
# :func:`spinflux.evolve_imaginary` keeps the state normalised and its log
# norm, so long imaginary times neither underflow nor overflow. The energy
# falls to the ground energy, here of the critical Ising ring, against
# ``eigvalsh``.

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.colors import PowerNorm

import spinflux

n = 10
H = spinflux.ising_chain(n, h=1.0, periodic=True)
spectrum = np.linalg.eigvalsh(H.to_matrix())
taus = np.linspace(0.0, 6.0, 31)
run = spinflux.evolve_imaginary(H, spinflux.product_state("+" * n), taus)
print(f"E(tau = {taus[-1]:g}) = {run.energies[-1]:.10f}")
print(f"ground energy   = {spectrum[0]:.10f}")

fig, ax = plt.subplots(figsize=(6.4, 3.4), constrained_layout=True)
ax.semilogy(taus, run.energies - spectrum[0], "o-", ms=3)
ax.set_xlabel(r"imaginary time $\tau$")
ax.set_ylabel(r"$E(\tau) - E_0$")
plt.show()

# %%
# Thermal averages by typicality
# ------------------------------
# :func:`spinflux.thermal` averages over a few random states, one
# imaginary-time sweep over the whole :math:`\beta` grid each, with jackknife
# error bars. The exact curves come from the full spectrum.

betas = np.linspace(0.0, 3.0, 16)
averages = spinflux.thermal(H, betas, samples=8, seed=1)
weights = np.exp(-np.outer(betas, spectrum - spectrum[0]))
z = weights.sum(axis=1)
exact_energy = (weights @ spectrum) / z
exact_heat = betas**2 * ((weights @ spectrum**2) / z - exact_energy**2)

print(f"{'beta':>5} {'E':>10} {'+-':>8} {'exact':>10} {'C':>8} {'+-':>7} {'exact':>8}")
for k in range(0, len(betas), 3):
    print(
        f"{betas[k]:5.2f} {averages.energy[k]:10.4f} {averages.energy_error[k]:8.4f}"
        f" {exact_energy[k]:10.4f} {averages.specific_heat[k]:8.4f}"
        f" {averages.specific_heat_error[k]:7.4f} {exact_heat[k]:8.4f}"
    )

fig, (ax_e, ax_c) = plt.subplots(1, 2, figsize=(9, 3.4), constrained_layout=True)
ax_e.errorbar(
    betas,
    averages.energy / n,
    averages.energy_error / n,
    fmt="o",
    ms=3,
    label="typicality, 8 states",
)
ax_e.plot(betas, exact_energy / n, "k", lw=0.8, label="exact")
ax_e.set_xlabel(r"$\beta$")
ax_e.set_ylabel("energy per site")
ax_e.legend()
ax_c.errorbar(betas, averages.specific_heat / n, averages.specific_heat_error / n, fmt="o", ms=3)
ax_c.plot(betas, exact_heat / n, "k", lw=0.8)
ax_c.set_xlabel(r"$\beta$")
ax_c.set_ylabel("specific heat per site")
plt.show()

# %%
# A dynamical structure factor
# ----------------------------
# :func:`spinflux.spectral_function` gives
# :math:`S(q, \omega) = \langle 0|S^z_{-q}\,\delta(\omega - H + E_0)\,S^z_q|0\rangle`
# from the Chebyshev moments of :math:`S^z_q|0\rangle`, damped by the Jackson
# kernel, for the ground state :math:`|0\rangle` from ``eigsh``. In Pauli
# operators the Heisenberg ring :math:`H = \sum_i (X_iX_{i+1} + Y_iY_{i+1} +
# Z_iZ_{i+1})` is :math:`4\sum_i \mathbf S_i\cdot\mathbf S_{i+1}`, and its
# spectral weight lies in the two-spinon continuum between
# :math:`2\pi|\sin q|` and :math:`4\pi|\sin(q/2)|` (dashed), broadened on
# a ring of 12 sites.

from scipy.sparse.linalg import eigsh  # noqa: E402

n = 12
H = spinflux.xxz_chain(n, delta=1.0, periodic=True)
_, vectors = eigsh(H.as_linear_operator(), k=1, which="SA")
ground = vectors[:, 0]
omegas = np.linspace(0.0, 16.0, 321)
qs = 2 * np.pi * np.arange(0, n // 2 + 1) / n
table = []
for q in qs:
    sz_q = sum(
        np.exp(1j * q * j) / (2 * np.sqrt(n)) * spinflux.Z(j) for j in range(n)
    ).to_hamiltonian(n)
    s = spinflux.spectral_function(H, ground, sz_q, omegas, moments=256)
    table.append(s.values)
    # The sum rule: the weight is <0|Sz_-q Sz_q|0> = |Sz_q |0>|^2.
    weight = s.values.sum() * (omegas[1] - omegas[0])
    rule = np.linalg.norm(sz_q @ ground) ** 2
    print(f"q = {q / np.pi:4.2f} pi   weight {weight:.4f}   sum rule {rule:.4f}")

fig, ax = plt.subplots(figsize=(6.4, 3.8), constrained_layout=True)
step = qs[1] - qs[0]
ax.imshow(
    np.array(table).T,
    origin="lower",
    aspect="auto",
    cmap="magma",
    norm=PowerNorm(0.4),
    extent=(-step / 2, qs[-1] + step / 2, omegas[0], omegas[-1]),
)
line = np.linspace(0.0, np.pi, 100)
ax.plot(line, 2 * np.pi * np.sin(line), "w--", lw=0.8)
ax.plot(line, 4 * np.pi * np.sin(line / 2), "w--", lw=0.8)
ax.set_xlabel("q")
ax.set_ylabel(r"$\omega$")
ax.set_title(r"$S(q, \omega)$ of the Heisenberg ring, n = 12")
plt.show()
