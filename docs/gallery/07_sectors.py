"""
Magnetisation sectors: the Néel quench in the XXZ chain
=======================================================

A Hamiltonian that commutes with the total magnetisation
:math:`\\sum_i Z_i` (XXZ and Heisenberg chains, XY models, random Z
fields) maps the states with k ones into themselves. Evolving in that
subspace, :class:`spinflux.Sector`, needs :math:`\\binom{n}{k}` amplitudes
instead of :math:`2^n`: 5.7 times fewer at n = 20, 6.9 times at n = 30.
"""

# %%
# The sector and its states
# -------------------------
# ``Sector(n, ones=k)`` lists its basis states as increasing full-space
# indices; :meth:`~spinflux.Sector.product_state` gives a basis state as a
# sector vector, :meth:`~spinflux.Sector.embed` and
# :meth:`~spinflux.Sector.project` move states between the two spaces.

import matplotlib.pyplot as plt
import numpy as np

import spinflux

n = 14
S = spinflux.Sector(n, ones=n // 2)
print(f"sector of {S.ones} ones: {S.dimension} amplitudes instead of {2**n}")
neel = S.product_state("01" * (n // 2))
print(f"the Neel state is basis state {S.index_of(int('01' * (n // 2), 2))} of the sector")

# %%
# The quench, in the sector and in the full space
# -----------------------------------------------
# Every call takes the sector as ``sector=`` and refuses, before any work, an
# operator that would move amplitude out of it. The staggered magnetisation
# :math:`m_s = \frac1n\sum_i (-1)^i Z_i` measures how much Néel order is
# left; the result agrees with the full-space run to rounding.

H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
staggered = sum((-1) ** (i + 1) / n * spinflux.Z(i) for i in range(n)).to_hamiltonian(n)
times = np.linspace(0.0, 6.0, 61)
in_sector = spinflux.evolve(
    H, neel, times, sector=S, observables={"ms": staggered}, entropies={"S": range(n // 2)}
)
full = spinflux.evolve(
    H, S.embed(neel), times, observables={"ms": staggered}, entropies={"S": range(n // 2)}
)
print(f"largest difference in m_s: {np.max(abs(in_sector['ms'] - full['ms'])):.1e}")
print(f"final states differ by {np.linalg.norm(S.embed(in_sector.state) - full.state):.1e}")

# %%
# For several anisotropies
# ------------------------
# Deep in the Ising regime (large :math:`\Delta`) the Néel order melts
# slowly; at and below the Heisenberg point it decays within a few hopping
# times, while the half-chain entropy grows.

fig, (ax_m, ax_s) = plt.subplots(1, 2, figsize=(9, 3.4), constrained_layout=True)
for delta in (0.0, 0.5, 1.0, 2.0, 4.0):
    run = spinflux.evolve(
        spinflux.xxz_chain(n, delta=delta, periodic=True),
        neel,
        times,
        sector=S,
        observables={"ms": staggered},
        entropies={"S": range(n // 2)},
    )
    ax_m.plot(times, run["ms"], label=f"$\\Delta$ = {delta:g}")
    ax_s.plot(times, run["S"])
ax_m.set_xlabel("t")
ax_m.set_ylabel(r"$m_s$")
ax_m.legend(fontsize="small")
ax_s.set_xlabel("t")
ax_s.set_ylabel(r"$S_{\mathrm{half}}$ (nats)")
plt.show()

# %%
# Ground states in a sector
# -------------------------
# ``H.as_linear_operator(sector=S)`` hands SciPy the restricted operator, so
# ``eigsh`` finds the lowest state of each sector; the Heisenberg ground
# state lies at zero magnetisation, and the energy rises as the sector moves
# away from it.

from scipy.sparse.linalg import eigsh  # noqa: E402

n = 12
H = spinflux.xxz_chain(n, delta=1.0, periodic=True)
print(f"{'ones':>4} {'dimension':>9} {'lowest energy':>14}")
for ones in range(n // 2, n // 2 - 4, -1):
    sector = spinflux.Sector(n, ones=ones)
    energy = eigsh(H.as_linear_operator(sector=sector), k=1, which="SA")[0][0]
    print(f"{ones:4d} {sector.dimension:9d} {energy:14.8f}")
print(f"full space: {np.linalg.eigvalsh(H.to_matrix())[0]:.8f}")
