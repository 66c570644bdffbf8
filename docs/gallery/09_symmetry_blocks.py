"""
Symmetry blocks: momentum, reflection and spin flip
===================================================

A ring's Hamiltonian commutes with its translation T, often with the
reflection P and the spin flip :math:`\\prod_i X_i` too. Their blocks are
about 4n times smaller than the magnetisation sector: ``Sector(n,
ones=k, momentum=m, parity=p, flip=f)`` is the block where T has the
eigenvalue :math:`e^{2\\pi i m/n}`, P the eigenvalue p and the flip f.
Every call that takes ``sector=`` works in it, and refuses before any work
an operator that does not commute with the symmetries, naming a word; only
``evolve`` measures such an observable, on the state embedded in the U(1)
sector.
"""

# %%
# The ground-state energy per momentum of the Heisenberg ring
# -----------------------------------------------------------
# ``eigsh`` on ``H.as_linear_operator(sector=block)`` finds the lowest level
# of each momentum block at zero magnetisation; together the blocks hold
# every state of the sector once.

import matplotlib.pyplot as plt
import numpy as np
from scipy.sparse.linalg import eigsh

import spinflux

n = 16
H = spinflux.xxz_chain(n, delta=1.0, periodic=True)
print(f"{'m':>2} {'k/pi':>5} {'dimension':>9} {'lowest energy':>14}")
lowest = []
total = 0
for m in range(n):
    block = spinflux.Sector(n, ones=n // 2, momentum=m)
    total += block.dimension
    energy = eigsh(H.as_linear_operator(sector=block), k=1, which="SA")[0][0]
    lowest.append(energy)
    print(f"{m:2d} {2 * m / n:5.3f} {block.dimension:9d} {energy:14.8f}")
u1 = spinflux.Sector(n, ones=n // 2)
print(f"the blocks together: {total} states, the sector {u1.dimension}")

fig, ax = plt.subplots(figsize=(5, 3.2), constrained_layout=True)
ax.plot(2 * np.arange(n) / n, lowest, "o")
ax.set_xlabel(r"momentum $k/\pi$")
ax.set_ylabel("lowest energy")
plt.show()

# %%
# A Néel quench in two blocks
# ---------------------------
# The Néel state is not symmetric, but it lies in two blocks of the XXZ
# ring: its even and odd combinations with the other Néel state, at momentum
# 0 and pi. Each part evolves in its own block; embedded back into the U(1)
# sector and added they give the evolution of the Néel state itself.

n = 12
H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
sector = spinflux.Sector(n, ones=n // 2)
neel = sector.product_state("01" * (n // 2))
blocks = [
    spinflux.Sector(n, ones=n // 2, momentum=0, parity=1, flip=1),
    spinflux.Sector(n, ones=n // 2, momentum=n // 2, parity=-1, flip=-1),
]
t = 1.5
total = np.zeros(sector.dimension, dtype=complex)
for block in blocks:
    part = block.project(neel)
    weight = np.vdot(part, part).real
    print(f"{block!r}: dimension {block.dimension}, weight {weight:.3f}")
    total += block.embed(spinflux.evolve(H, part, t, sector=block), into=sector)
direct = spinflux.evolve(H, neel, t, sector=sector)
print(f"largest difference from the sector's evolution: {np.max(np.abs(total - direct)):.1e}")
