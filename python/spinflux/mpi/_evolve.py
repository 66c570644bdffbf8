"""spinflux.evolve across ranks: its argument checks, agreed, and the ranks' backend."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

import _spinflux
from spinflux._checks import as_states, check_call, check_times
from spinflux._driven import TimeDependentHamiltonian
from spinflux._evolve import check_evolve, resolve_method
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_entropies, check_observables
from spinflux._operators import SiteOperator
from spinflux._results import Evolution, check_distinct_names
from spinflux._run import Call, RunFile, record
from spinflux._sector import Sector, Space
from spinflux._store import SaveStates
from spinflux.mpi._backend import Ranks
from spinflux.mpi._comm import agreed, communicator, threads_per_rank
from spinflux.mpi._entropy import check_sector_entropies, smaller_side


def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi_local: Any,
    t: float | Sequence[float] | np.ndarray,
    *,
    method: str = "auto",
    rtol: float = 1e-8,
    threads: int | None = None,
    max_step: float | None = None,
    progress: bool = False,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None = None,
    entropies: Mapping[str, Iterable[int]] | None = None,
    comm: Any = None,
    save: str | os.PathLike[str] | None = None,
    resume: bool = False,
    save_states: SaveStates = "last",
    sector: Sector | None = None,
) -> np.ndarray | Evolution:
    """:func:`spinflux.evolve` with the state split over the ranks of ``comm``.

    The propagators and their plans are those of the single process, so the
    result agrees with it to rounding, and the same rank and thread counts give
    the same bits on every run. Ctrl-C (or an exception from the progress bar)
    on any rank stops every rank after the same product of H with a state.

    Parameters
    ----------
    hamiltonian : Hamiltonian or TimeDependentHamiltonian
        H, or H(t) stepped as :func:`spinflux.evolve` does (needs ``max_step``).
    psi_local : array_like
        This rank's chunk of the state at time 0 (see :func:`local_range`), or
        of a batch: an array of shape (``len(local_range(n))``, B), one column
        per state.
    t : float or sequence of float
        One time or a sequence, walked in order as :func:`spinflux.evolve` does.
    method : {"auto", "chebyshev", "krylov", "taylor"}, default "auto"
        The propagator, as for :func:`spinflux.evolve`: ``"auto"`` is
        Chebyshev for a Hermitian H, else Taylor.
    rtol : float, default 1e-8
        Relative accuracy of each step.
    threads : int or None, default None
        OpenMP threads per rank; None follows ``OMP_NUM_THREADS``, else this
        rank's share of the cores it is bound to.
    max_step : float, optional
        For H(t) only, and needed there: the longest Magnus step.
    progress : bool, default False
        Show a progress bar on rank 0 (needs tqdm), as for :func:`spinflux.evolve`.
    observables : mapping of str to Hamiltonian or SiteOperator, optional
        ``{name: O}``; adds the global <O> at every time to the result.
    entropies : mapping of str to iterable of int, optional
        ``{name: qubits}``; adds the von Neumann entropy of each subsystem at
        every time, as for :func:`spinflux.evolve`. The smaller side of each
        cut may have at most 12 qubits (2**12 states).
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    save : str or os.PathLike, optional
        A results file, as for :func:`spinflux.evolve`: rank 0 writes the
        results, each rank its chunks of the states (into that file when h5py
        was built with MPI, else into ``save`` + ``".rank{r}of{P}"``).
    resume : bool, default False
        Continue the run saved in ``save``; it needs the same number of ranks.
    save_states : {"last", "all"} or int, default "last"
        Which states the file keeps, as for :func:`spinflux.evolve`.
    sector : spinflux.Sector, optional
        A :class:`~spinflux.Sector` of H (or a symmetry block), as for
        :func:`spinflux.evolve`: ``psi_local`` then holds this rank's range
        ``local_range(n, sector=sector)`` of the sector's amplitudes (any rank
        count that :func:`local_range` takes), and H, every part of a driven H and
        every observable act in the sector (one that leaves it is refused,
        worded as one process words it). Its entropies gather the state on
        rank 0, at most 2**27 amplitudes; a run file holds the sector's
        amplitudes, each rank's range at its place.

    Returns
    -------
    numpy.ndarray or spinflux.Evolution
        For a single t without observables or entropies, this rank's chunk of
        the final state (one column per state for a batch). Otherwise an
        :class:`~spinflux.Evolution` whose ``state`` is this rank's chunk and
        whose overlaps, Loschmidt echo, observables and entropies are global
        values, the same bits on every rank.

    Raises
    ------
    TypeError
        An argument of the wrong type.
    ValueError
        A bad value, as for :func:`spinflux.evolve`; a chunk of the wrong
        length; a rank count that is not a power of two or leaves fewer than
        10 qubits on each rank; an entropy whose smaller side has more than
        12 qubits.
    KeyboardInterrupt
        Ctrl-C on any rank: the rank that got it raises it, every other rank a
        KeyboardInterrupt naming that rank.
    RuntimeError
        On every other rank, when an argument or the run fails on one rank only
        (a chunk of the wrong shape, an allocation that fails there): that rank
        raises its own error, the others a RuntimeError naming it, instead of
        waiting for it.
    """
    comm = communicator(comm)

    def check() -> tuple[Any, ...]:
        name, tol = check_evolve(hamiltonian, method, rtol)
        times, single = check_times(t)
        n = hamiltonian.num_qubits
        named = check_observables(observables, n)
        cuts = check_entropies(entropies, n)
        check_distinct_names(named, cuts)
        space = Space(sector)
        if space.sector is not None:
            if space.sector.num_qubits != n:
                # The core's refusal, as one process's check of psi's length words it.
                if isinstance(hamiltonian, TimeDependentHamiltonian):
                    first, what = hamiltonian.parts[0][0], "part 0 of the TimeDependentHamiltonian"
                else:
                    first, what = hamiltonian, "the Hamiltonian"
                space.sector._restrict(first._core_hamiltonian(), what, False)
            check_sector_entropies(space.sector, cuts)
        else:
            for key, qubits in cuts.items():
                smaller_side(qubits, n, key)
        states, batch = as_states(psi_local)
        return name, tol, times, single, named, cuts, states, batch

    name, tol, times, single, named, cuts, states, batch = agreed(comm, check)
    num_threads = threads_per_rank(threads, comm)
    # The operators' messages go over a communicator of their own.
    work = comm.Dup()
    try:
        backend = Ranks(
            hamiltonian, name, tol, num_threads, max_step, times, named, cuts, work, sector
        )
        agreed(
            comm,
            lambda: check_call(
                backend.op,
                states[0],
                np.shape(psi_local) if batch else None,
                _spinflux._check_call,
            ),
        )
        call = Call(
            hamiltonian,
            times,
            resolve_method(name, hamiltonian),
            tol,
            max_step,
            named,
            cuts,
            single and observables is None and entropies is None,
        )
        result = record(backend, call, states, batch, progress, RunFile(save, resume, save_states))
        if sector is not None and isinstance(result, Evolution):
            result = dataclasses.replace(result, sector=sector)
        return result
    finally:
        work.Free()
