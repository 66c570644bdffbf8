"""
A quench on the 4 x 4 square lattice
====================================

Models beyond chains come from a lattice and a model on it. We take the
transverse-field Ising model on the periodic 4 x 4 square lattice,

.. math::

   H = -J \\sum_{\\langle ab \\rangle} Z_a Z_b - h \\sum_a X_a
   \\qquad (J = 1,\\ h = 3.04,\\ \\text{periodic in } x \\text{ and } y),

close to its quantum critical point, start from all spins up,
:math:`|0 \\cdots 0\\rangle` (the ground state at :math:`h = 0`), and follow
the magnetisation :math:`m_z = \\frac1N \\sum_a Z_a`, the nearest-neighbour
correlation, the Loschmidt echo and the entanglement entropy of half the
torus. Sixteen qubits are few enough to check every number against an
independent matrix: a SciPy sparse matrix built from Kronecker products of
the lattice's bonds, propagated with ``scipy.sparse.linalg.expm_multiply``.
Units and conventions (Pauli matrices here, times in :math:`1/J`) are on
:doc:`/guide/conventions`.
"""

# %%
# The lattice
# -----------
# :func:`spinflux.square` gives the sites (site ``x + 4 * y`` at
# :math:`(x, y)`), their coordinates and the bonds; the 32 nearest-neighbour
# bonds of the torus include those that wrap around (drawn as stubs).

import matplotlib.pyplot as plt
import numpy as np

import spinflux
from spinflux import X, Z

lattice = spinflux.square(4, 4, periodic=True)
n = lattice.num_sites
bonds = lattice.bonds()
print(lattice)

r = lattice.coordinates
fig, ax = plt.subplots(figsize=(3.6, 3.6), constrained_layout=True)
for a, b in bonds:
    d = r[b] - r[a]
    # A wrapping bond joins the far edges: draw it as a stub leaving the cell.
    end = r[b] if np.hypot(*d) < 1.5 else r[a] - 0.4 * np.sign(d)
    ax.plot(*np.transpose([r[a], end]), color="0.6", lw=1.5, zorder=1)
ax.scatter(*r.T, s=160, color="tab:blue", zorder=2)
for k, (x, y) in enumerate(r):
    ax.annotate(str(k), (x, y), ha="center", va="center", color="white", fontsize=8)
ax.set_aspect("equal")
ax.set_axis_off()
ax.set_title("square 4 x 4, periodic: site x + 4y")
plt.show()

# %%
# The model and the observables
# -----------------------------
# :func:`spinflux.tfim` puts :math:`-J Z_a Z_b` on every bond and
# :math:`-h X_a` on every site. The observables are written with the site
# operators :func:`spinflux.Z`: sums over sites and over bonds, fixed to
# the lattice's 16 qubits by ``to_hamiltonian(n)``.

J, h = 1.0, 3.04
H = spinflux.tfim(lattice, j=J, h=h)
mz = (sum(Z(a) for a in range(n)) / n).to_hamiltonian(n)
zz = (sum(Z(a) @ Z(b) for a, b in bonds) / len(bonds)).to_hamiltonian(n)
mx = (sum(X(a) for a in range(n)) / n).to_hamiltonian(n)
psi0 = spinflux.product_state("0" * n)
print(f"{len(H)} Pauli words on {H.num_qubits} qubits")

# %%
# Evolve
# ------
# The lower half of the torus, rows y = 0 and 1, is sites 0 to 7.

times = np.linspace(0.0, 2.0, 41)
result = spinflux.evolve(
    H,
    psi0,
    times,
    rtol=1e-10,
    observables={"mz": mz, "zz": zz, "mx": mx},
    entropies={"S": range(8)},
)

# %%
# The check: an independent sparse matrix
# ---------------------------------------
# The oracle builds :math:`H` from the bonds with ``scipy.sparse.kron``, not
# from the Pauli words above, and propagates the initial state with
# ``expm_multiply``.

import scipy.sparse as sp  # noqa: E402
from scipy.sparse.linalg import expm_multiply  # noqa: E402

pauli_x = sp.csr_array([[0.0, 1.0], [1.0, 0.0]])
pauli_z = sp.csr_array([[1.0, 0.0], [0.0, -1.0]])


def on_sites(ops):
    """The Kronecker product over the sites, qubit 0 leftmost (the most significant bit)."""
    out = sp.csr_array([[1.0]])
    for k in range(n):
        out = sp.kron(out, ops.get(k, sp.identity(2, format="csr")), format="csr")
    return out


z_ops = [on_sites({a: pauli_z}) for a in range(n)]
oracle = -J * sum(z_ops[a] @ z_ops[b] for a, b in bonds) - h * sum(
    on_sites({a: pauli_x}) for a in range(n)
)
states = expm_multiply(
    -1j * oracle, psi0, start=times[0], stop=times[-1], num=len(times), endpoint=True
)
oracle_mz = np.array([np.vdot(s, sum(z_ops) @ s).real / n for s in states])
oracle_echo = np.abs(states @ psi0.conj()) ** 2

difference = max(
    np.max(np.abs(result["mz"].real - oracle_mz)),
    np.max(np.abs(result.loschmidt_echo - oracle_echo)),
)
print(f"{'t':>5} {'m_z':>10} {'oracle m_z':>11} {'echo':>10} {'S(half)':>8}")
for k in range(0, len(times), 5):
    print(
        f"{times[k]:5.2f} {result['mz'][k].real:10.6f} {oracle_mz[k]:11.6f}"
        f" {result.loschmidt_echo[k]:10.3e} {result['S'][k]:8.4f}"
    )
print(f"largest difference from the sparse oracle: {difference:.1e}")
assert difference < 1e-8

# %%
# The strong field turns the spins away from z at once: :math:`m_z` falls
# from 1, swings through negative values as the spins precess about the
# field, and settles near zero, while :math:`m_x` takes up the field's
# direction. The echo drops by three orders of magnitude and partly revives.
# The half-torus entropy grows fast (the cut crosses 8 bonds) and levels off
# near 2.7 nats, below the largest value :math:`8 \ln 2 \approx 5.5` for 8
# qubits.

fig, axes = plt.subplots(3, 1, sharex=True, figsize=(6.4, 6.4), constrained_layout=True)
axes[0].plot(times, result["mz"].real, marker=".", label=r"$m_z$")
axes[0].plot(times, result["zz"].real, marker=".", label=r"$\langle Z_a Z_b \rangle$, bonds")
axes[0].plot(times, result["mx"].real, marker=".", label=r"$m_x$")
axes[0].plot(times, oracle_mz, "k", lw=0.8, label=r"$m_z$, sparse oracle")
axes[0].legend(fontsize="small", ncol=2, loc="upper right")
axes[1].semilogy(times, result.loschmidt_echo, marker=".", label="spinflux")
axes[1].semilogy(times, oracle_echo, "k", lw=0.8, label="sparse oracle")
axes[1].set_ylabel("Loschmidt echo")
axes[1].legend(fontsize="small")
axes[2].plot(times, result["S"], marker=".")
axes[2].set_ylabel(r"$S_{\mathrm{half}}$ (nats)")
axes[2].set_xlabel(r"$t$ (units of $1/J$)")
fig.suptitle(f"TFIM on the 4 x 4 torus, quench from $h = 0$ to $h = {h}$")
plt.show()
