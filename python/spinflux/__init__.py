"""Spinflux: fast matrix-free time evolution exp(-i t H) psi for Pauli-sum Hamiltonians.

>>> import spinflux
>>> H = spinflux.ising_chain(4, h=0.5, periodic=True)
>>> psi = spinflux.product_state("++++")
>>> psi_t = spinflux.evolve(H, psi, 1.0)

State vectors have 2**n amplitudes; the leftmost letter of a Pauli label (and
the leftmost character of a product state) is the most significant bit of the
basis-state index.
"""

from importlib.metadata import version

from spinflux._driven import TimeDependentHamiltonian
from spinflux._evolve import Evolution, correlation, evolve
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import entanglement_entropy
from spinflux._models import ising_chain, xxz_chain
from spinflux._states import product_state

__all__ = [
    "Evolution",
    "Hamiltonian",
    "TimeDependentHamiltonian",
    "correlation",
    "entanglement_entropy",
    "evolve",
    "ising_chain",
    "product_state",
    "xxz_chain",
]
__version__ = version("spinflux")
