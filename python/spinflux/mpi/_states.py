"""The ranks' chunks of a state: index ranges, product and random states, gathering; in the
full space or in a sector, whose states rank r holds as the range ``ranges[r]`` of the
sector's own order (that of ``Sector.states``)."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from mpi4py import MPI

import _spinflux
from spinflux._checks import as_state
from spinflux._hamiltonian import Hamiltonian
from spinflux._sector import Sector
from spinflux._states import SINGLE_QUBIT, kron_product
from spinflux.mpi._comm import agreed, communicator, global_qubits, sector_share


def checked_sector(sector: object, n: int | None = None) -> Sector:
    """sector as a Sector (of n qubits, when n is given), or the refusal."""
    if not isinstance(sector, Sector):
        raise TypeError(f"sector must be a spinflux.Sector, not {type(sector).__name__}")
    if n is not None and n != sector.num_qubits:
        raise ValueError(f"{sector!r} is a sector of {sector.num_qubits} qubits, not of n = {n}")
    return sector


def sector_ranges(sector: Sector, comm: Any) -> list[tuple[int, int]]:
    """Every rank's (begin, end) of the sector's states over comm (collective): the split of
    the sector's operators, which depends on the sector and the rank count alone."""
    n = sector.num_qubits
    identity = Hamiltonian([("I" * n, 1.0)])._core_hamiltonian()
    op = sector_share(sector._restrict(identity, "the identity", keep=False), comm)
    return [(int(b), int(e)) for b, e in op.ranges]


def local_range(n: int, comm: Any = None, *, sector: Sector | None = None) -> range:
    """The global indices of the amplitudes this rank holds for n qubits.

    Parameters
    ----------
    n : int
        The number of qubits.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    sector : spinflux.Sector, optional
        A :class:`~spinflux.Sector` of n qubits (or a symmetry block): the
        positions in ``sector.states`` of the sector amplitudes this rank
        holds instead. The ranks hold consecutive ranges in rank order, of
        about ``sector.dimension / P`` each (not all of one length), each made
        of whole pieces of the sector's product (a block's tiles of 1024 rows),
        so any rank count up to the number of pieces fits.

    Returns
    -------
    range
        ``range(r * 2**n / P, (r + 1) * 2**n / P)`` on rank r of P; this
        rank's range of the sector's states with ``sector``.

    Raises
    ------
    TypeError
        ``sector`` is not a Sector.
    ValueError
        P is not a power of two, or fewer than 10 qubits would stay on each
        rank (the full space); a sector of another number of qubits, or one
        whose product has fewer pieces than there are ranks.
    """
    comm = communicator(comm)
    if sector is not None:
        begin, end = sector_ranges(checked_sector(sector, n), comm)[comm.Get_rank()]
        return range(begin, end)
    k = global_qubits(n, comm)
    size = 2 ** (n - k)
    start = comm.Get_rank() * size
    return range(start, start + size)


def product_state(pattern: str, comm: Any = None, *, sector: Sector | None = None) -> np.ndarray:
    """This rank's chunk of ``spinflux.product_state(pattern)``.

    Parameters
    ----------
    pattern : str
        One of ``0``, ``1``, ``+`` and ``-`` per qubit, leftmost the most
        significant bit.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    sector : spinflux.Sector, optional
        This rank's chunk of ``sector.product_state(pattern)`` instead (a
        pattern of ``0`` and ``1`` only, as there), its amplitudes those of
        ``local_range(n, sector=sector)``.

    Returns
    -------
    numpy.ndarray
        complex128, the amplitudes of ``local_range(len(pattern))``.

    Raises
    ------
    TypeError
        ``pattern`` is not a str, or ``sector`` not a Sector.
    ValueError
        ``pattern`` is empty or has another character; or the rank count
        does not fit the number of qubits (see :func:`local_range`); a
        pattern the sector refuses, as :meth:`spinflux.Sector.product_state` words it.
    """
    comm = communicator(comm)
    if sector is not None:
        index, value = checked_sector(sector)._product_entry(pattern)
        span = local_range(sector.num_qubits, comm, sector=sector)
        chunk = np.zeros(len(span), dtype=np.complex128)
        if index in span:
            chunk[index - span.start] = value
        return chunk
    if not isinstance(pattern, str):
        raise TypeError(f"product_state needs a str, not {type(pattern).__name__}")
    bad = sorted(set(pattern) - set(SINGLE_QUBIT))
    if bad or not pattern:
        raise ValueError(
            f"product_state({pattern!r}) needs characters from 0, 1, + and -, one per qubit"
        )
    k = global_qubits(len(pattern), comm)
    r = comm.Get_rank()
    factor = 1.0 + 0j
    for i, char in enumerate(pattern[:k]):
        factor *= SINGLE_QUBIT[char][(r >> (k - 1 - i)) & 1]
    if set(pattern) <= {"0", "1"}:
        # A basis state: zeros whose pages are never written (the run keeps the initial
        # state for its overlaps, and reading them costs no memory), and at most one 1.
        chunk = np.zeros(1 << (len(pattern) - k), dtype=np.complex128)
        if factor != 0:
            chunk[int(pattern[k:] or "0", 2)] = factor
        return chunk
    return kron_product(pattern[k:], np.full(1, factor, dtype=np.complex128))


# Amplitudes drawn per seeded block: the state does not depend on the rank count.
_RANDOM_BLOCK = 1 << 12


def random_state(
    n: int, seed: int, comm: Any = None, *, sector: Sector | None = None
) -> np.ndarray:
    """This rank's chunk of a normalised random state with Gaussian amplitudes.

    Blocks of 4096 amplitudes are drawn from ``numpy.random.default_rng((seed, block))``,
    so the state is the same for every rank count (up to the rounding of its norm).

    Parameters
    ----------
    n : int
        The number of qubits.
    seed : int
        The seed; the same seed gives the same global state.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    sector : spinflux.Sector, optional
        A random state of the sector (or block) instead, drawn in the same
        blocks over its ``dimension`` amplitudes.

    Returns
    -------
    numpy.ndarray
        complex128, the amplitudes of ``local_range(n)`` (of
        ``local_range(n, sector=sector)``).

    Raises
    ------
    TypeError
        ``sector`` is not a Sector.
    ValueError
        The rank count does not fit the number of qubits or the sector (see
        :func:`local_range`).
    """
    comm = communicator(comm)
    span = local_range(n, comm, sector=sector)
    blocks = range(span.start // _RANDOM_BLOCK, -(-span.stop // _RANDOM_BLOCK))
    state = np.empty(len(span), dtype=np.complex128)
    for b in blocks:
        lo, hi = max(b * _RANDOM_BLOCK, span.start), min((b + 1) * _RANDOM_BLOCK, span.stop)
        draw = np.random.default_rng((seed, b)).standard_normal((_RANDOM_BLOCK, 2))
        part = draw[lo - b * _RANDOM_BLOCK : hi - b * _RANDOM_BLOCK]
        state[lo - span.start : hi - span.start] = part[:, 0] + 1j * part[:, 1]
    parts = comm.allgather(_spinflux._inner(state, state, 1).real)
    state /= math.sqrt(sum(parts))
    return state


def gather(
    psi_local: Any, comm: Any = None, root: int = 0, *, sector: Sector | None = None
) -> np.ndarray | None:
    """The whole state on rank ``root``, for small n.

    Parameters
    ----------
    psi_local : array_like
        This rank's chunk.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    root : int, default 0
        The rank that receives the state.
    sector : spinflux.Sector, optional
        The sector of a state in one: each rank's chunk holds the amplitudes
        of its ``local_range(n, sector=sector)``.

    Returns
    -------
    numpy.ndarray or None
        The 2**n amplitudes on ``root`` (``sector.dimension`` with
        ``sector``), None on the other ranks.

    Raises
    ------
    TypeError, ValueError
        ``psi_local`` is not a vector of numbers, or has a non-finite
        amplitude; with ``sector``, a chunk whose length is not that of the
        rank's range (raised on that rank, a RuntimeError naming it on the
        others).
    """
    comm = communicator(comm)
    if sector is not None:
        return _gather_sector(psi_local, checked_sector(sector), comm, root)
    chunk = as_state(psi_local)
    out = None
    if comm.Get_rank() == root:
        out = np.empty(len(chunk) * comm.Get_size(), dtype=np.complex128)
    comm.Gather(chunk, out, root=root)
    return out


def _gather_sector(psi_local: Any, sector: Sector, comm: Any, root: int) -> np.ndarray | None:
    """gather for the ranks' ranges of a sector state (of unequal lengths)."""
    ranges = sector_ranges(sector, comm)
    begin, end = ranges[comm.Get_rank()]

    def check() -> np.ndarray:
        chunk = as_state(psi_local)
        if len(chunk) != end - begin:
            raise ValueError(
                f"psi_local has length {len(chunk)}, but rank {comm.Get_rank()} holds the "
                f"{end - begin} amplitudes [{begin}, {end}) of {sector._describe()}"
            )
        return chunk

    chunk = agreed(comm, check)
    if comm.Get_rank() != root:
        comm.Gatherv(chunk, None, root=root)
        return None
    out = np.empty(sector.dimension, dtype=np.complex128)
    counts = [e - b for b, e in ranges]
    comm.Gatherv(chunk, (out, counts, [b for b, _ in ranges], MPI.C_DOUBLE_COMPLEX), root=root)
    return out
