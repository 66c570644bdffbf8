"""
What rtol means, and the rounding floor
=======================================

Every propagator picks its steps and its series length from an a-priori
bound, so that one call from one time to the next is accurate to ``rtol``
relative to the norm of the state. This page measures that promise against a
dense exponential, shows where rounding takes over, and times the three
methods. See :doc:`/guide/methods` for the guide.
"""

# %%
# Error against a dense exponential
# ---------------------------------
# A random 10-qubit Pauli sum, evolved to :math:`t = 3`, against SciPy's
# ``expm`` of the dense matrix. The rounding floor is
# :math:`4 e u \max(1, |t| \sum|c|)` with :math:`u = 2^{-53}`: no step can be
# held to less, so ``evolve`` refuses an rtol below it with a ``ValueError``
# that names the floor.

import time

import matplotlib.pyplot as plt
import numpy as np
import scipy.linalg

import spinflux

rng = np.random.default_rng(3)
n, t = 10, 3.0
labels = ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(40)]
H = spinflux.Hamiltonian([(label, rng.normal()) for label in labels])
psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
psi /= np.linalg.norm(psi)
reference = scipy.linalg.expm(-1j * t * H.to_matrix()) @ psi
floor = 4 * np.e * 2.0**-53 * max(1.0, abs(t) * H.norm_bound)

rtols = [rtol for rtol in 10.0 ** -np.arange(2, 15) if rtol >= floor]
fig, ax = plt.subplots(figsize=(6.4, 4), constrained_layout=True)
for method in ("chebyshev", "krylov", "taylor"):
    errors = [
        np.linalg.norm(spinflux.evolve(H, psi, t, method=method, rtol=rtol) - reference)
        for rtol in rtols
    ]
    ax.loglog(rtols, errors, "o-", label=method)
ax.loglog(rtols, rtols, "k:", label="error = rtol")
ax.axhline(floor, color="grey", ls="--", label=r"floor $4eu\,|t|\,\sum|c|$")
ax.invert_xaxis()
ax.set_xlabel("rtol")
ax.set_ylabel(r"$\|\psi(t) - \psi_{\mathrm{expm}}(t)\|$")
ax.legend()
plt.show()

# %%
# Each method stays below the line error = rtol: the bounds are rigorous.
# The Chebyshev bound is close to sharp, so its error follows rtol a few
# times below it, and its series is no longer than needed. The Taylor and
# Krylov bounds are far more pessimistic for this Hamiltonian: their errors
# sit at the rounding floor whatever rtol asks, and they pay for it in
# products. The tightest tolerance shown is the last above the floor, where
# the floating-point arithmetic, not the series, sets the error.
#
# Cost per method
# ---------------
# On a larger chain the Chebyshev method, the default for a Hermitian H,
# needs the fewest products of H with the state. Times are from the machine
# that built this page, for two threads.

n = 16
H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
psi = spinflux.product_state("01" * (n // 2))
print(f"{'method':>10} {'time (s)':>9} {'|psi - chebyshev|':>18}")
results = {}
for method in ("chebyshev", "krylov", "taylor"):
    start = time.perf_counter()
    results[method] = spinflux.evolve(H, psi, 2.0, method=method, rtol=1e-10, threads=2)
    elapsed = time.perf_counter() - start
    difference = np.linalg.norm(results[method] - results["chebyshev"])
    print(f"{method:>10} {elapsed:9.3f} {difference:18.1e}")

# %%
# Small spaces
# ------------
# Up to 6 qubits (64 amplitudes) the Krylov method always takes the dense
# exponential of H, and the Taylor method does once its series would need at
# least :math:`8 \cdot 2^n` products, so a long time costs about as much as a
# short one and stays accurate. The Chebyshev method takes it too once its
# series would need as many products. rtol is 1e-9 here because the rounding
# floor grows with t: about 8e-11 at t = 10^4.

H = spinflux.ising_chain(4, h=0.7, periodic=True)
psi = spinflux.product_state("++++")
exact_matrix = H.to_matrix()
print(f"{'t':>7} {'method':>9} {'time (ms)':>10} {'error':>9}")
for t in (1.0, 100.0, 10000.0):
    reference = scipy.linalg.expm(-1j * t * exact_matrix) @ psi
    for method in ("chebyshev", "krylov", "taylor"):
        start = time.perf_counter()
        psi_t = spinflux.evolve(H, psi, t, method=method, rtol=1e-9)
        elapsed = 1e3 * (time.perf_counter() - start)
        print(f"{t:7g} {method:>9} {elapsed:10.2f} {np.linalg.norm(psi_t - reference):9.1e}")
