"""
A ramp through the Ising critical point
=======================================

Lower the transverse field of an Ising ring linearly from deep in the
paramagnet to the ferromagnet,

.. math::

   H(t) = -J\\sum_i Z_i Z_{i+1} - h(t) \\sum_i X_i, \\qquad
   h(t) = h_0 \\,(1 - t/T),

starting in the paramagnetic ground state :math:`|{+}\\cdots{+}\\rangle`
(nearly exact at :math:`h_0 = 4`). Near :math:`h = 1` the gap closes, the
state cannot follow the instantaneous ground state, and it ends with kinks
(domain walls) in the ferromagnet. The slower the ramp, the fewer kinks:
the Kibble-Zurek mechanism predicts a kink density
:math:`\\propto T^{-1/2}` for this chain.
"""

# %%
# A time-dependent Hamiltonian
# ----------------------------
# :class:`spinflux.TimeDependentHamiltonian` takes pairs of a constant
# Hamiltonian and its coefficient, a number or a function of t.
# :func:`spinflux.evolve` then integrates with a fourth-order Magnus scheme in
# steps of at most ``max_step``; its time-stepping error falls as
# ``max_step**4``, and ``rtol`` is the accuracy of each exponential.

import matplotlib.pyplot as plt
import numpy as np

import spinflux

n, h0 = 10, 4.0
bonds = spinflux.ising_chain(n, j=1.0, h=0.0, periodic=True).simplify()  # -sum Z Z
field = spinflux.ising_chain(n, j=0.0, h=1.0, periodic=True).simplify()  # -sum X
psi0 = spinflux.product_state("+" * n)

# The kink density (1/2n) sum_i (1 - Z_i Z_{i+1}) = 1/2 + <bonds> / (2n).
kinks = 0.5 * spinflux.Hamiltonian([("I" * n, 1.0)]) + (0.5 / n) * bonds


def ramp(duration):
    return spinflux.TimeDependentHamiltonian(
        [(bonds, 1.0), (field, lambda t: h0 * (1 - t / duration))]
    )


# %%
# How small must the steps be?
# ----------------------------
# Halving ``max_step`` should cut the error about 16-fold. We compare the
# final states of one ramp against a run with a much smaller step.

T = 4.0
reference = spinflux.evolve(ramp(T), psi0, T, max_step=0.005, rtol=1e-12)
print(f"{'max_step':>9} {'|psi - reference|':>18} {'ratio':>6}")
previous = None
for step in (0.2, 0.1, 0.05):
    psi_T = spinflux.evolve(ramp(T), psi0, T, max_step=step, rtol=1e-12)
    error = np.linalg.norm(psi_T - reference)
    ratio = "" if previous is None else f"{previous / error:6.1f}"
    print(f"{step:9.3f} {error:18.2e} {ratio:>6}")
    previous = error

# %%
# Entanglement during the ramp, and the kinks left at the end
# -----------------------------------------------------------
# ``max_step=0.05`` is accurate to about 1e-6 here, plenty for a plot.

durations = [1.0, 2.0, 4.0, 8.0, 16.0]
fig, (ax_s, ax_k) = plt.subplots(1, 2, figsize=(9, 3.6), constrained_layout=True)
final_kinks = []
for duration in durations:
    times = np.linspace(0.0, duration, 41)
    result = spinflux.evolve(
        ramp(duration),
        psi0,
        times,
        max_step=0.05,
        observables={"kinks": kinks},
        entropies={"S": range(n // 2)},
    )
    ax_s.plot(h0 * (1 - times / duration), result["S"], label=f"T = {duration:g}")
    final_kinks.append(result["kinks"][-1])

print(f"{'T':>5} {'kink density':>13}")
for duration, value in zip(durations, final_kinks):
    print(f"{duration:5.1f} {value:13.5f}")

ax_s.set_xlim(h0, 0)
ax_s.axvline(1.0, color="grey", ls=":")
ax_s.axhline(np.log(2), color="k", ls="--", lw=0.8, label=r"$\ln 2$")
ax_s.set_xlabel(r"$h(t)$ (units of $J$)")
ax_s.set_ylabel(r"$S_{\mathrm{half}}$ (nats)")
ax_s.legend(fontsize="small")
ax_k.loglog(durations, final_kinks, "o-", label=f"spinflux, n = {n}")
guide = final_kinks[1] * (np.array(durations) / durations[1]) ** -0.5
ax_k.loglog(durations, guide, "k:", label=r"$\propto T^{-1/2}$")
ax_k.set_xlabel(r"ramp time $T$ (units of $1/J$)")
ax_k.set_ylabel("kink density at the end")
ax_k.legend()
plt.show()

# %%
# The entropy grows once the ramp has crossed :math:`h = 1` (dotted). A very
# fast ramp leaves no time to entangle. A very slow one ends in the
# ferromagnet's ground state in the symmetry sector of
# :math:`|{+}\cdots{+}\rangle`, the cat state
# :math:`(|{\uparrow}\cdots{\uparrow}\rangle + |{\downarrow}\cdots{\downarrow}\rangle)/\sqrt2`,
# whose half-chain entropy is :math:`\ln 2` (dashed); in between, the kinks
# left behind carry more. For the fastest ramps the kink density follows
# :math:`T^{-1/2}`; from about T = 4 on, a ring of 10 sites, whose gap at
# :math:`h = 1` is finite, starts to follow adiabatically and the density
# falls faster.
