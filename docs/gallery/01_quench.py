"""
A quench: magnetisation, Loschmidt echo and entanglement
=========================================================

The main job of Spinflux, step by step. We prepare every spin of a
transverse-field Ising ring along +x, switch on

.. math::

   H = -J \\sum_{i} Z_i Z_{i+1} - h \\sum_i X_i \\qquad (\\text{periodic}, J = h = 1),

and follow :math:`|\\psi(t)\\rangle = e^{-itH}|{+}\\cdots{+}\\rangle`: the
magnetisation along x, the Loschmidt echo
:math:`\\mathcal{L}(t) = |\\langle\\psi(0)|\\psi(t)\\rangle|^2` and the
entanglement entropy of half the ring. The chain maps to free fermions, so
the echo has a closed form, which checks the numbers below.

The same table comes from the command line::

    python -m spinflux quench --model ising --n 12 --h 1.0 --times 0:5:51 --entropy --periodic
"""

# %%
# The model and the initial state
# -------------------------------
# :func:`spinflux.ising_chain` builds the ring as a sum of Pauli words;
# :func:`spinflux.product_state` gives :math:`|{+}\cdots{+}\rangle` as a
# NumPy vector of :math:`2^n` amplitudes. An observable is a
# :class:`spinflux.Hamiltonian` too: here :math:`m_x = \frac1n\sum_i X_i`,
# summed from the site operators :func:`spinflux.X` and fixed to the ring's
# n qubits.

import matplotlib.pyplot as plt
import numpy as np

import spinflux

n = 12
H = spinflux.ising_chain(n, j=1.0, h=1.0, periodic=True)
psi0 = spinflux.product_state("+" * n)
mx = (sum(spinflux.X(i) for i in range(n)) / n).to_hamiltonian(n)
print(f"{len(H)} Pauli words on {H.num_qubits} qubits; psi0 has {psi0.size} amplitudes")

# %%
# Evolve
# ------
# One call walks the 51 times in order, each step from the previous time,
# and measures along the way. ``method="auto"`` picks the Chebyshev
# propagator for this Hermitian H; ``rtol`` bounds the error of every step.

times = np.linspace(0.0, 5.0, 51)
result = spinflux.evolve(
    H, psi0, times, rtol=1e-10, observables={"mx": mx}, entropies={"S": range(n // 2)}
)

# %%
# The echo against free fermions
# ------------------------------
# A Hadamard on every site and a Jordan-Wigner transformation turn the ring
# into pairs of fermion modes :math:`(k, -k)` with :math:`k = (2m+1)\pi/n`.
# Each pair oscillates independently, and
#
# .. math::
#
#    \mathcal{L}(t) = \prod_{0<k<\pi} \left[1 - \left(\frac{2J\sin k}{e_k}\right)^2
#    \sin^2(e_k t)\right], \qquad e_k = 2\sqrt{(h - J\cos k)^2 + J^2\sin^2 k}.


def free_fermion_log_echo(n, j, h, times):
    """ln L(t), summed over the pairs so that long rings do not underflow."""
    k = np.pi * (2 * np.arange(n) + 1) / n
    k = k[k < np.pi - 1e-12]
    a, b = 2 * (h - j * np.cos(k)), 2 * j * np.sin(k)
    e = np.hypot(a, b)
    return np.sum(np.log1p(-((b / e) ** 2) * np.sin(np.outer(times, e)) ** 2), axis=1)


exact = np.exp(free_fermion_log_echo(n, 1.0, 1.0, times))
print(f"{'t':>5} {'m_x':>10} {'echo':>12} {'exact echo':>12} {'S(half)':>9}")
for k in range(0, len(times), 5):
    print(
        f"{times[k]:5.2f} {result['mx'][k]:10.6f} {result.loschmidt_echo[k]:12.3e}"
        f" {exact[k]:12.3e} {result['S'][k]:9.5f}"
    )
print(f"largest difference from the exact echo: {np.max(abs(result.loschmidt_echo - exact)):.1e}")

# %%
# The echo agrees with the closed form to the accuracy asked for. The
# magnetisation drops from 1 to about 1/2 and stays there until the small
# ring revives near t = 3 to 4. The half-chain entropy grows linearly at
# first, as pairs of quasiparticles spread across the two cuts, and falls
# back once they have travelled around the ring of 12 sites.

fig, axes = plt.subplots(3, 1, sharex=True, figsize=(6.4, 6.4), constrained_layout=True)
axes[0].plot(times, result["mx"], marker=".")
axes[0].set_ylabel(r"$\langle m_x \rangle$")
axes[1].semilogy(times, result.loschmidt_echo, marker=".", label="spinflux")
axes[1].semilogy(times, exact, color="k", lw=0.8, label="free fermions")
axes[1].set_ylabel("Loschmidt echo")
axes[1].legend()
axes[2].plot(times, result["S"], marker=".")
axes[2].set_ylabel(r"$S_{\mathrm{half}}$ (nats)")
axes[2].set_xlabel("t")
fig.suptitle(f"Ising ring, n = {n}, quench from $h=\\infty$ to $h=1$")
plt.show()

# %%
# Across the critical point: dynamical phase transitions
# ------------------------------------------------------
# The echo is exponentially small in n, so one plots the return rate
# :math:`\lambda(t) = -\ln \mathcal{L}(t) / n`, which has a limit as
# :math:`n \to \infty`. The state :math:`|{+}\cdots{+}\rangle` is the ground
# state at :math:`h = \infty`; quenching into the ferromagnet (:math:`h < 1`)
# makes :math:`\lambda(t)` develop kinks at critical times
# :math:`t^*_m = (m + \frac12)\pi / e_{k^*}`, where the mode with
# :math:`\cos k^* = h/J` has a factor of the echo that passes through zero: a
# dynamical quantum phase transition. The curve of a long ring (n = 2000,
# from the closed form) shows the kinks; small rings follow it through the
# first one and then depart from it, as their few modes rephase and the echo
# revives.

h = 0.5
fine = np.linspace(0.0, 5.0, 101)
fig, ax = plt.subplots(figsize=(6.4, 3.6), constrained_layout=True)
for size in (8, 12):
    run = spinflux.evolve(
        spinflux.ising_chain(size, h=h, periodic=True), spinflux.product_state("+" * size), fine
    )
    rate = -np.log(run.loschmidt_echo) / size
    ax.plot(fine, rate, marker=".", ms=3, label=f"spinflux, n = {size}")
ax.plot(fine, -free_fermion_log_echo(2000, 1.0, h, fine) / 2000, "k", lw=0.8, label="n = 2000")
# The mode with a_k = 0 is the one whose factor of the echo reaches zero.
k_star = np.arccos(h)
e_star = 2 * np.sin(k_star)
for m in range(3):
    ax.axvline((m + 0.5) * np.pi / e_star, color="grey", ls=":", lw=0.8)
ax.set_xlabel("t")
ax.set_ylabel(r"$\lambda(t) = -\ln L(t)/n$")
ax.set_title(f"quench to h = {h}; dotted: critical times $t^*_m$")
ax.legend()
plt.show()
