"""Spinflux: fast matrix-free time evolution exp(-i t H) psi for Pauli-sum Hamiltonians.

>>> import spinflux
>>> H = spinflux.ising_chain(4, h=0.5, periodic=True)
>>> psi = spinflux.product_state("++++")
>>> psi_t = spinflux.evolve(H, psi, 1.0)

State vectors have 2**n amplitudes; the leftmost letter of a Pauli label (and
the leftmost character of a product state) is the most significant bit of the
basis-state index.
"""

# First of all: the OpenMP runtime takes its wait settings when the core loads it.
from spinflux import _openmp  # noqa: F401

# isort: split
from importlib.metadata import version

from spinflux._decompose import Decomposition, decompose
from spinflux._driven import TimeDependentHamiltonian
from spinflux._evolve import Evolution, correlation, evolve
from spinflux._hamiltonian import Hamiltonian
from spinflux._imaginary import evolve_imaginary
from spinflux._kpm import density_of_states, spectral_function
from spinflux._lattice import Lattice, chain, graph, honeycomb, ladder, square, triangular
from spinflux._measure import entanglement_entropy
from spinflux._models import heisenberg, ising_chain, j1j2, random_field, tfim, xxz, xxz_chain, xy
from spinflux._operators import S, SiteOperator, X, Y, Z
from spinflux._sector import Sector, blocks
from spinflux._states import product_state
from spinflux._store import load
from spinflux._thermal import ImaginaryEvolution, Spectrum, ThermalAverages, thermal

__all__ = [
    "Decomposition",
    "Evolution",
    "Hamiltonian",
    "ImaginaryEvolution",
    "Lattice",
    "S",
    "Sector",
    "SiteOperator",
    "Spectrum",
    "ThermalAverages",
    "TimeDependentHamiltonian",
    "X",
    "Y",
    "Z",
    "blocks",
    "chain",
    "correlation",
    "decompose",
    "density_of_states",
    "entanglement_entropy",
    "evolve",
    "evolve_imaginary",
    "graph",
    "heisenberg",
    "honeycomb",
    "ising_chain",
    "j1j2",
    "ladder",
    "load",
    "product_state",
    "random_field",
    "spectral_function",
    "square",
    "tfim",
    "thermal",
    "triangular",
    "xxz",
    "xxz_chain",
    "xy",
]
__version__ = version("spinflux")
