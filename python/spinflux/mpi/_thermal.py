"""Imaginary time, thermal averages and spectra with the states split over MPI ranks:
the one-process computations, given this rank's share of each Hamiltonian and its slice of
the whole space, so that every norm, moment and average is taken over all ranks."""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypeVar

import _spinflux_mpi as _mpi
import numpy as np
from mpi4py import MPI

import _spinflux
from spinflux._checks import as_state
from spinflux._hamiltonian import Hamiltonian
from spinflux._imaginary import imaginary_run
from spinflux._kpm import Grid, density_run, spectral_run
from spinflux._operators import SiteOperator
from spinflux._results import ImaginaryEvolution, Spectrum, ThermalAverages
from spinflux._sector import FULL_SPACE, Sector, Space
from spinflux._thermal import RankParts, thermal_run
from spinflux.mpi._comm import agreed, communicator, sector_share, threads_per_rank
from spinflux.mpi._states import local_range

T = TypeVar("T")


def _rank_parts(n: int, comm: Any, sector: Sector | None) -> RankParts:
    """This rank's share of each Hamiltonian of a call (each made once, collective) and
    its slice of the whole space or of the sector's states, over comm."""
    span = local_range(n, comm, sector=sector)
    shares: dict[int, tuple[Hamiltonian, Any]] = {}

    def share(hamiltonian: Hamiltonian, what: str = "the Hamiltonian") -> Any:
        kept = shares.get(id(hamiltonian))
        if kept is None or kept[0] is not hamiltonian:
            if sector is not None:
                op = sector_share(sector._operator(hamiltonian, what), comm)
            else:
                op = _mpi._DistributedOperator(hamiltonian._core_hamiltonian(), comm.py2f())
            kept = shares[id(hamiltonian)] = (hamiltonian, op)
        return kept[1]

    return RankParts(share=share, part=slice(span.start, span.stop))


def _split_call(
    name: str,
    hamiltonian: object,
    psi_local: Any,
    comm: Any,
    run: Callable[[RankParts, Any], T],
    space: Space = FULL_SPACE,
) -> T:
    """run(ranks, state) on every rank, once the ranks agree on H's type, on the length of
    each chunk and (for a state) that psi is not zero; the operators' messages go over a
    communicator of their own."""

    def check() -> np.ndarray | None:
        if not isinstance(hamiltonian, Hamiltonian):
            raise TypeError(
                f"spinflux.mpi.{name} needs a spinflux.Hamiltonian, "
                f"not {type(hamiltonian).__name__}"
            )
        return None if psi_local is None else as_state(psi_local)

    state = agreed(comm, check)
    assert isinstance(hamiltonian, Hamiltonian)
    if space.sector is not None and hamiltonian.num_qubits != space.sector.num_qubits:
        # As one process words it.
        space.sector._operator(hamiltonian, "the Hamiltonian")
    work = comm.Dup()
    try:
        ranks = _rank_parts(hamiltonian.num_qubits, work, space.sector)
        if state is not None:
            core = ranks.share(hamiltonian, "the Hamiltonian")
            agreed(comm, lambda: _spinflux._check_call(core, len(state)))
            if not comm.allreduce(bool(np.any(state)), op=MPI.LOR):
                raise ValueError("psi is the zero vector")
        return run(ranks, state)
    finally:
        work.Free()


def _agreed_seed(seed: int | None, comm: Any) -> int | None:
    """The seed every rank draws with: rank 0's fresh entropy for None, so that the ranks
    cut their parts from the same random states."""
    if seed is not None:
        return seed
    fresh = np.random.SeedSequence().entropy if comm.Get_rank() == 0 else None
    agreed: int = comm.bcast(fresh, root=0)
    return agreed


def _on_ranks(
    name: str,
    run: Callable[..., T],
    hamiltonian: object,
    psi_local: Any,
    args: tuple[Any, ...],
    comm: Any,
    threads: int | None,
    sector: Sector | None,
    **options: Any,
) -> T:
    """The one-process run(H, [state,] *args, **options) on this rank's part, with the
    threads of each rank; a progress bar only on rank 0, and a seed that every rank agrees
    on (see _agreed_seed)."""
    comm = communicator(comm)
    space = Space(sector)
    num_threads = threads_per_rank(threads, comm)
    if "progress" in options:
        options["progress"] = options["progress"] and comm.Get_rank() == 0
    if "seed" in options:
        options["seed"] = _agreed_seed(options["seed"], comm)

    def call(ranks: RankParts, state: Any) -> T:
        given = () if state is None else (state,)
        return run(
            hamiltonian,
            *given,
            *args,
            threads=num_threads,
            space=space,
            ranks=ranks,
            **options,
        )

    return _split_call(name, hamiltonian, psi_local, comm, call, space)


def evolve_imaginary(
    hamiltonian: Hamiltonian,
    psi_local: Any,
    taus: float | Sequence[float] | np.ndarray,
    *,
    rtol: float = 1e-8,
    threads: int | None = None,
    normalize: bool = True,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None = None,
    progress: bool = False,
    comm: Any = None,
    sector: Sector | None = None,
) -> ImaginaryEvolution:
    """:func:`spinflux.evolve_imaginary` with the state split over the ranks of ``comm``.

    The series and its plans are those of one process; its norms and decay rates are
    taken over all ranks, so the log-norms, energies and observables are global values,
    the same bits on every rank, and agree with one process to rounding.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, Hermitian up to its identity part.
    psi_local : array_like
        This rank's chunk of the state at tau = 0 (see :func:`local_range`).
    taus : float or sequence of float
        Imaginary times, as for :func:`spinflux.evolve_imaginary`.
    rtol : float, default 1e-8
        As for :func:`spinflux.evolve_imaginary`.
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    normalize, observables, progress
        As for :func:`spinflux.evolve_imaginary` (the bar on rank 0).
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    sector : spinflux.Sector, optional
        A :class:`~spinflux.Sector` (or symmetry block) of H, as for
        :func:`spinflux.evolve_imaginary`: the states are the sector's, this rank
        holding ``local_range(n, sector=sector)`` of their amplitudes.

    Returns
    -------
    spinflux.ImaginaryEvolution
        Its ``state`` is this rank's chunk.

    Raises
    ------
    TypeError, ValueError
        As for :func:`spinflux.evolve_imaginary`; a chunk of the wrong length.
    RuntimeError
        On every other rank, when an argument fails on one rank only.
    """
    return _on_ranks(
        "evolve_imaginary",
        imaginary_run,
        hamiltonian,
        psi_local,
        (taus,),
        comm,
        threads,
        sector,
        rtol=rtol,
        normalize=normalize,
        observables=observables,
        progress=progress,
    )


def thermal(
    hamiltonian: Hamiltonian,
    betas: float | Sequence[float] | np.ndarray,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None = None,
    *,
    samples: int = 10,
    seed: int | None = None,
    rtol: float = 1e-8,
    threads: int | None = None,
    comm: Any = None,
    sector: Sector | None = None,
) -> ThermalAverages:
    """:func:`spinflux.thermal` with each random state split over the ranks of ``comm``.

    Every rank draws the whole random states from the same seed, as one process does,
    and keeps its chunk (for a moment 2**n amplitudes per rank); with the same seed the
    averages agree with one process to rounding, the same bits on every rank. Without a
    seed, rank 0's fresh one is used by all.

    Parameters
    ----------
    hamiltonian, betas, observables, samples, seed, rtol
        As for :func:`spinflux.thermal`.
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    sector : spinflux.Sector, optional
        A :class:`~spinflux.Sector` (or symmetry block) of H, as for
        :func:`spinflux.thermal`: the states are the sector's, this rank
        holding ``local_range(n, sector=sector)`` of their amplitudes.

    Returns
    -------
    spinflux.ThermalAverages

    Raises
    ------
    TypeError, ValueError
        As for :func:`spinflux.thermal`.
    """
    return _on_ranks(
        "thermal",
        thermal_run,
        hamiltonian,
        None,
        (betas, observables),
        comm,
        threads,
        sector,
        samples=samples,
        seed=seed,
        rtol=rtol,
    )


def spectral_function(
    hamiltonian: Hamiltonian,
    psi_local: Any,
    a: Hamiltonian,
    omegas: Grid,
    *,
    moments: int = 512,
    kernel: str = "jackson",
    threads: int | None = None,
    progress: bool = False,
    comm: Any = None,
    sector: Sector | None = None,
) -> Spectrum:
    """:func:`spinflux.spectral_function` with the state split over the ranks of ``comm``.

    The moments come from the recurrence of one process, each summed over all ranks:
    the spectrum is the same bits on every rank and agrees with one process to rounding.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        As for :func:`spinflux.spectral_function`.
    psi_local : array_like
        This rank's chunk of psi (see :func:`local_range`).
    a, omegas, moments, kernel
        As for :func:`spinflux.spectral_function`.
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    progress : bool, default False
        As for :func:`spinflux.spectral_function` (the bar on rank 0).
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    sector : spinflux.Sector, optional
        A :class:`~spinflux.Sector` (or symmetry block) of H, as for
        :func:`spinflux.spectral_function`: the states are the sector's, this rank
        holding ``local_range(n, sector=sector)`` of their amplitudes.

    Returns
    -------
    spinflux.Spectrum

    Raises
    ------
    TypeError, ValueError
        As for :func:`spinflux.spectral_function`; a chunk of the wrong length.
    """
    return _on_ranks(
        "spectral_function",
        spectral_run,
        hamiltonian,
        psi_local,
        (a, omegas),
        comm,
        threads,
        sector,
        moments=moments,
        kernel=kernel,
        progress=progress,
    )


def density_of_states(
    hamiltonian: Hamiltonian,
    omegas: Grid,
    *,
    moments: int = 512,
    samples: int = 10,
    seed: int | None = None,
    kernel: str = "jackson",
    threads: int | None = None,
    comm: Any = None,
    sector: Sector | None = None,
) -> Spectrum:
    """:func:`spinflux.density_of_states` with each random state split over the ranks.

    The random-phase states are drawn whole on every rank from the same seed, as in
    :func:`thermal`; the spectrum is the same bits on every rank and agrees with one
    process (same seed) to rounding.

    Parameters
    ----------
    hamiltonian, omegas, moments, samples, seed, kernel
        As for :func:`spinflux.density_of_states`.
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    sector : spinflux.Sector, optional
        A :class:`~spinflux.Sector` (or symmetry block) of H, as for
        :func:`spinflux.density_of_states`: the states are the sector's, this rank
        holding ``local_range(n, sector=sector)`` of their amplitudes.

    Returns
    -------
    spinflux.Spectrum

    Raises
    ------
    TypeError, ValueError
        As for :func:`spinflux.density_of_states`.
    """
    return _on_ranks(
        "density_of_states",
        density_run,
        hamiltonian,
        None,
        (omegas,),
        comm,
        threads,
        sector,
        moments=moments,
        samples=samples,
        seed=seed,
        kernel=kernel,
    )
