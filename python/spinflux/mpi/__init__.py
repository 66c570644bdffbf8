"""The same evolution with the state vector split over MPI ranks.

Start the program under ``mpirun -np P`` (or ``srun``) with P = 2**k ranks. Rank r
holds the amplitudes whose k most significant index bits equal r, that is the
slice ``local_range(n)`` of the global index range: the leftmost k letters of
every label act on these global qubits, and at least 10 qubits stay on each
rank. Every function here is collective: all ranks of the communicator call it
with the same arguments (their own chunks).

A product exchanges, once per distinct global x part G of the terms, a whole
chunk with rank r ^ G. When all ranks run on one machine, the propagators'
vectors live in memory the ranks share and the partners read a rank's chunk
where it is (an input from elsewhere, such as psi itself, is first copied into
the rank's outbox); across machines the chunks go as messages while the rank's
own part of the product runs, and a rank holds those of up to three partners at
a time. The propagators
are those of one process (``spinflux.evolve``), run on this rank's share of H;
their norms, inner products and stopping decisions are taken over all ranks.

Examples
--------
>>> import spinflux
>>> from spinflux import mpi
>>> H = spinflux.ising_chain(16, h=1.0, periodic=True)
>>> psi = mpi.product_state("+" * 16)          # this rank's chunk
>>> result = mpi.evolve(H, psi, [0.5, 1.0], observables={"H": H})
>>> result.overlaps.shape, result["H"].shape   # global values, the same on every rank
((2,), (2,))
"""

from __future__ import annotations

from spinflux.mpi._comm import MPI as MPI
from spinflux.mpi._eigsh import eigsh
from spinflux.mpi._entropy import MAX_ENTROPY_QUBITS as MAX_ENTROPY_QUBITS
from spinflux.mpi._evolve import evolve
from spinflux.mpi._states import gather, local_range, product_state, random_state
from spinflux.mpi._thermal import density_of_states, evolve_imaginary, spectral_function, thermal

__all__ = [
    "MPI",
    "density_of_states",
    "eigsh",
    "evolve",
    "evolve_imaginary",
    "gather",
    "local_range",
    "product_state",
    "random_state",
    "spectral_function",
    "thermal",
]
