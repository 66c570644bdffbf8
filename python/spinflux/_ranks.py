"""The command line across MPI ranks: how many there are, and the quench split over them."""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from spinflux._evolve import Evolution, resolve_method
from spinflux._hamiltonian import Hamiltonian
from spinflux._memory import check_memory


def mpi_world_size() -> int:
    """The number of MPI ranks this process was started with; 1 outside mpirun or srun.

    mpi4py is imported only under a launcher (its variables set), so that a
    plain run never starts MPI.
    """
    if not any(key in os.environ for key in ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK")):
        return 1
    try:
        from mpi4py import MPI
    except ImportError:
        return 1
    size: int = MPI.COMM_WORLD.Get_size()
    return size


def is_lead_rank() -> bool:
    """True outside mpirun, and on rank 0 under it: the process that speaks for the run."""
    if mpi_world_size() == 1:
        return True
    from mpi4py import MPI

    rank: int = MPI.COMM_WORLD.Get_rank()
    return rank == 0


def evolve_across_ranks(
    hamiltonian: Hamiltonian,
    pattern: str,
    times: np.ndarray,
    observables: Mapping[str, Hamiltonian],
    *,
    method: str,
    rtol: float,
    threads: int | None,
    progress: bool = False,
    entropies: Mapping[str, Iterable[int]] | None = None,
    **saving: Any,
) -> tuple[Evolution, bool]:
    """The evolution of the product state ``pattern`` with the state split over the
    ranks, and whether this rank is the one that writes (rank 0). ``saving``: evolve's
    save=, resume= and save_states=."""
    from spinflux import mpi

    comm = mpi.MPI.COMM_WORLD
    # The ranks of one machine share its memory.
    node = comm.Split_type(mpi.MPI.COMM_TYPE_SHARED)
    try:
        here = node.Get_size()
    finally:
        node.Free()
    check_memory(hamiltonian.num_qubits, resolve_method(method, hamiltonian), comm.Get_size(),
                 ranks_here=here)
    result = mpi.evolve(
        hamiltonian,
        mpi.product_state(pattern),
        times,
        method=method,
        rtol=rtol,
        threads=threads,
        progress=progress,
        observables=observables,
        entropies=entropies,
        **saving,
    )
    assert isinstance(result, Evolution)
    return result, comm.Get_rank() == 0
