"""
Ground states with SciPy's eigsh
================================

:meth:`spinflux.Hamiltonian.as_linear_operator` wraps H as a SciPy
``LinearOperator`` whose products run in the compiled core, so SciPy's
Lanczos solver ``eigsh`` finds ground states without a matrix ever being
stored. We scan the transverse-field Ising ring through its critical point
and check the energies against the exact free-fermion result.
"""

# %%
# One ground state
# ----------------
# ``which="SA"`` asks for the smallest algebraic eigenvalue. The free-fermion
# ground energy of the periodic ring (even sector, antiperiodic momenta
# :math:`k = (2m+1)\pi/n`) is
# :math:`E_0 = -\sum_k \sqrt{J^2 + h^2 - 2Jh\cos k}`.

import matplotlib.pyplot as plt
import numpy as np
from scipy.sparse.linalg import eigsh

import spinflux

n = 12


def exact_ground_energy(n, h, j=1.0):
    k = np.pi * (2 * np.arange(n) + 1) / n
    return -np.sum(np.sqrt(j**2 + h**2 - 2 * j * h * np.cos(k)))


H = spinflux.ising_chain(n, h=1.0, periodic=True)
energies, vectors = eigsh(H.as_linear_operator(), k=1, which="SA")
ground = vectors[:, 0]
print(f"eigsh E0 = {energies[0]:.12f}")
print(f"exact E0 = {exact_ground_energy(n, 1.0):.12f}")
print(f"<H> of the eigsh vector = {H.expectation(ground).real:.12f}")

# %%
# A scan through the critical point
# ---------------------------------
# At each field we take the two lowest states. In the ferromagnet
# (:math:`h < 1`) they are the two cat states
# :math:`|{\uparrow\cdots}\rangle \pm |{\downarrow\cdots}\rangle`, split
# by an amount that vanishes exponentially in n; in the paramagnet the gap
# approaches :math:`2(h - 1)`. A cat state carries :math:`\ln 2` of
# half-chain entanglement; on top of that the entropy of the ground state
# peaks near the critical point :math:`h = 1`, where it grows as
# :math:`\frac{c}{3}\ln n` with :math:`c = 1/2`, and it falls to 0 deep in
# the paramagnet.

fields = np.linspace(0.2, 2.0, 19)
rows = []
for h in fields:
    op = spinflux.ising_chain(n, h=h, periodic=True).as_linear_operator()
    values, states = eigsh(op, k=2, which="SA")
    order = np.argsort(values)
    e0, e1 = values[order]
    entropy = spinflux.entanglement_entropy(states[:, order[0]], range(n // 2))
    rows.append((h, e0, exact_ground_energy(n, h), e1 - e0, entropy))

print(f"{'h':>5} {'E0/n':>10} {'|E0 - exact|':>13} {'gap':>8} {'S(half)':>8}")
for h, e0, exact, gap, entropy in rows[::3]:
    print(f"{h:5.2f} {e0 / n:10.6f} {abs(e0 - exact):13.1e} {gap:8.4f} {entropy:8.4f}")

h_values, _, _, gaps, entropies = map(np.array, zip(*rows))
fig, (ax_g, ax_s) = plt.subplots(1, 2, figsize=(9, 3.4), constrained_layout=True)
ax_g.plot(h_values, gaps, "o-")
para = h_values > 1
ax_g.plot(h_values[para], 2 * (h_values[para] - 1), "k:", label=r"$2(h - 1)$, $n\to\infty$")
ax_g.set_xlabel(r"$h$ (units of $J$)")
ax_g.set_ylabel(r"$E_1 - E_0$ (units of $J$)")
ax_g.legend()
ax_s.plot(h_values, entropies, "o-")
ax_s.axhline(np.log(2), color="grey", ls=":", label=r"$\ln 2$")
ax_s.legend()
ax_s.set_xlabel(r"$h$ (units of $J$)")
ax_s.set_ylabel(r"$S_{\mathrm{half}}$ of the ground state (nats)")
plt.show()

# %%
# From a ground state to a quench
# -------------------------------
# A ground state is an ordinary NumPy vector, so it can start an evolution:
# here the ground state at :math:`h = 0.5` evolves under :math:`h = 2`.

ferro = spinflux.ising_chain(n, h=0.5, periodic=True)
_, vectors = eigsh(ferro.as_linear_operator(), k=1, which="SA")
result = spinflux.evolve(
    spinflux.ising_chain(n, h=2.0, periodic=True), vectors[:, 0], np.linspace(0, 2, 5)
)
for t, echo in zip(result.times, result.loschmidt_echo):
    print(f"t = {t:4.2f}   echo = {echo:.6f}")
