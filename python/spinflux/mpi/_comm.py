"""The MPI library of the ranks, their communicator and their agreement on errors."""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any, TypeVar

try:
    from mpi4py import MPI as MPI
except ImportError as err:  # pragma: no cover - depends on the installation
    raise ImportError(
        "spinflux.mpi needs mpi4py and an MPI library: install Open MPI "
        "(Debian: apt-get install libopenmpi-dev openmpi-bin), then pip install 'spinflux[mpi]'"
    ) from err

try:
    import _spinflux_mpi as _mpi
except ImportError as err:  # pragma: no cover - depends on the installation
    raise ImportError(
        "spinflux.mpi needs the compiled module _spinflux_mpi, which is built with spinflux "
        "when CMake finds an MPI library: install Open MPI (Debian: apt-get install "
        "libopenmpi-dev openmpi-bin), then reinstall spinflux from source"
    ) from err

from spinflux._checks import available_cores, omp_num_threads, resolve_threads

# The communicator crosses into the module as its Fortran handle, which only
# means the same communicator when both sides load one MPI library.
if _mpi._library_version() != MPI.Get_library_version():  # pragma: no cover - installation
    raise ImportError(
        "spinflux.mpi and mpi4py use different MPI libraries ("
        f"{_mpi._library_version().splitlines()[0]!r} against "
        f"{MPI.Get_library_version().splitlines()[0]!r}): reinstall mpi4py from source "
        "(pip install --no-binary mpi4py mpi4py) or spinflux against mpi4py's MPI"
    )

T = TypeVar("T")


def communicator(comm: Any) -> Any:
    """comm, or COMM_WORLD for None."""
    return MPI.COMM_WORLD if comm is None else comm


def global_qubits(n: int, comm: Any) -> int:
    """The number of leading qubits whose bits pick the rank (the core's check of P)."""
    k: int = _mpi._global_qubit_count(n, comm.Get_size())
    return k


def sector_share(op: Any, comm: Any) -> Any:
    """This rank's rows of a sector's (or block's) core operator, built the same on every
    rank (collective).

    Its amplitudes go between the ranks as messages: the ranks' shared window of rows is
    freed collectively, and an operator is freed when Python lets go of it, which the
    ranks need not do at the same point (an exception's frames keep it on one rank only),
    so a window would leave the others waiting in their next collective call.
    """
    return _mpi._DistributedSectorOperator(op, comm.py2f(), shared_memory=False)


def agreed(comm: Any, check: Callable[[], T]) -> T:
    """check() on every rank of comm, its failure agreed before any further collective call.

    A rank whose arguments fail raises its own error; every other rank, which would
    otherwise wait for it in the next collective call, raises a RuntimeError naming
    the lowest failing rank and its error.
    """
    error: BaseException | None = None
    try:
        result = check()
    except Exception as err:
        error = err
    notes = comm.allgather(None if error is None else f"{type(error).__name__}: {error}")
    if error is not None:
        raise error
    for rank, note in enumerate(notes):
        if note is not None:
            raise RuntimeError(f"rank {rank} failed: {note}")
    return result


def threads_per_rank(threads: object, comm: Any) -> int:
    """resolve_threads, except that None shares the cores among the ranks bound to them.

    Ranks started without binding (``mpirun --bind-to none``) see the same
    cores; without OMP_NUM_THREADS each then takes its share of them.
    """
    if threads is not None or omp_num_threads() is not None:
        return resolve_threads(threads)
    # Every core, not the free ones: the other ranks of this job are what keeps
    # the cores busy, and counting them as other programs would cut each
    # rank's team twice.
    count = available_cores()
    node = comm.Split_type(MPI.COMM_TYPE_SHARED)
    try:
        cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
        same = sum(other == cores for other in node.allgather(cores))
    finally:
        node.Free()
    share: int = max(1, count // max(1, same))
    return share
