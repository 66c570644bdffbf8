"""The command line across MPI ranks: how many there are, and the quench split over them."""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from spinflux._evolve import Evolution, resolve_method
from spinflux._hamiltonian import Hamiltonian
from spinflux._memory import check_memory
from spinflux._operators import SiteOperator
from spinflux._sector import Sector

# What launchers put in each rank's environment: Open MPI's mpirun, Hydra (MPICH, Intel MPI)
# and Slurm's PMI-2 the world's size; PMIx (Open MPI 5, srun --mpi=pmix) only the rank.
_SIZE_VARIABLES = ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE")
_RANK_VARIABLES = ("OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK")
_LAUNCHER_VARIABLES = (*_SIZE_VARIABLES, "PMIX_RANK")
MPI_EXTRA = "pip install 'spinflux[mpi]'"


class LauncherError(ImportError):
    """The launcher started several ranks that cannot run as one job. ``lead`` is True on
    the rank that says so (rank 0, as the environment shows it): the others stop silently,
    so that P ranks give one line."""

    def __init__(self, message: str, lead: bool) -> None:
        super().__init__(message)
        self.lead = lead


def _environment_int(name: str) -> int | None:
    try:
        return int(os.environ[name])
    except (KeyError, ValueError):
        return None


def launched_ranks() -> tuple[int, str]:
    """The number of ranks the launcher's environment shows (at least), and the setting
    that shows it; (1, "") outside a launcher. Needs no MPI library."""
    for name in _SIZE_VARIABLES:
        size = _environment_int(name)
        if size is not None and size > 1:
            return size, f"{name}={size}"
    rank = _environment_int("PMIX_RANK")
    if rank is not None:
        # srun gives the step's task count; elsewhere a rank past 0 shows there are more.
        tasks = _environment_int("SLURM_STEP_NUM_TASKS")
        if tasks is not None and tasks > 1:
            return tasks, f"SLURM_STEP_NUM_TASKS={tasks}"
        if rank > 0:
            return rank + 1, f"PMIX_RANK={rank}"
    return 1, ""


def launched_as_lead() -> bool:
    """Whether the launcher's environment names this process rank 0 (True outside one)."""
    for name in _RANK_VARIABLES:
        rank = _environment_int(name)
        if rank is not None:
            return rank == 0
    return True


def _speaks(shown_by: str) -> bool:
    """Whether this rank says why the ranks stop: rank 0, or every rank when only their
    PMIx ranks show the others (rank 0 then does not know of them)."""
    return launched_as_lead() or shown_by.startswith("PMIX_RANK")


def _ranks_text(size: int, shown_by: str) -> str:
    # A PMIx rank alone shows a lower bound only.
    least = "at least " if shown_by.startswith("PMIX_RANK") else ""
    return f"{least}{size} ranks ({shown_by})"


def refuse_launcher(command: str) -> None:
    """Refuses a command that runs in one process when a launcher started several."""
    size, shown_by = launched_ranks()
    if size > 1:
        raise LauncherError(
            f"{command} runs in one process, but the MPI launcher started "
            f"{_ranks_text(size, shown_by)}: start it without mpirun or srun (only quench runs "
            "across ranks)",
            _speaks(shown_by),
        )


def mpi_world_size() -> int:
    """The number of MPI ranks this process was started with; 1 outside mpirun or srun.

    mpi4py is imported only under a launcher (its variables set), so that a
    plain run never starts MPI. When the launcher started several ranks and
    mpi4py cannot be imported, each rank would run the whole job alone:
    refused (LauncherError).
    """
    if not any(key in os.environ for key in _LAUNCHER_VARIABLES):
        return 1
    try:
        from mpi4py import MPI
    except ImportError as err:
        size, shown_by = launched_ranks()
        if size > 1:
            raise LauncherError(
                f"the MPI launcher started {_ranks_text(size, shown_by)}, but mpi4py cannot be "
                f"imported ({err}): {MPI_EXTRA} to run across them, or start the command "
                "without mpirun or srun",
                _speaks(shown_by),
            ) from None
        return 1
    return int(MPI.COMM_WORLD.Get_size())


def is_lead_rank() -> bool:
    """True outside mpirun, and on rank 0 under it: the process that speaks for the run."""
    try:
        if mpi_world_size() == 1:
            return True
    except LauncherError as err:
        return err.lead
    from mpi4py import MPI

    rank: int = MPI.COMM_WORLD.Get_rank()
    return rank == 0


def evolve_across_ranks(
    hamiltonian: Hamiltonian,
    pattern: str,
    times: np.ndarray,
    observables: Mapping[str, Hamiltonian | SiteOperator],
    *,
    method: str,
    rtol: float,
    threads: int | None,
    progress: bool = False,
    entropies: Mapping[str, Iterable[int]] | None = None,
    sector: Sector | None = None,
    **saving: Any,
) -> tuple[Evolution, bool]:
    """The evolution of the product state ``pattern`` with the state split over the
    ranks (in sector, when given), and whether this rank is the one that writes (rank 0).
    ``saving``: evolve's save=, resume= and save_states=."""
    from spinflux import mpi

    comm = mpi.MPI.COMM_WORLD
    # The ranks of one machine share its memory.
    node = comm.Split_type(mpi.MPI.COMM_TYPE_SHARED)
    try:
        here = node.Get_size()
    finally:
        node.Free()
    check_memory(
        hamiltonian.num_qubits,
        resolve_method(method, hamiltonian),
        comm.Get_size(),
        dimension=None if sector is None else sector.dimension,
        ranks_here=here,
    )
    result = mpi.evolve(
        hamiltonian,
        mpi.product_state(pattern, sector=sector),
        times,
        method=method,
        rtol=rtol,
        threads=threads,
        progress=progress,
        observables=observables,
        entropies=entropies,
        sector=sector,
        **saving,
    )
    assert isinstance(result, Evolution)
    return result, comm.Get_rank() == 0
