"""The ranks' chunks of a state: index ranges, product and random states, gathering."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

import _spinflux
from spinflux._checks import as_state
from spinflux._states import SINGLE_QUBIT, kron_product
from spinflux.mpi._comm import communicator, global_qubits


def local_range(n: int, comm: Any = None) -> range:
    """The global indices of the amplitudes this rank holds for n qubits.

    Parameters
    ----------
    n : int
        The number of qubits.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    range
        ``range(r * 2**n / P, (r + 1) * 2**n / P)`` on rank r of P.

    Raises
    ------
    ValueError
        P is not a power of two, or fewer than 10 qubits would stay on each
        rank.
    """
    comm = communicator(comm)
    k = global_qubits(n, comm)
    size = 2 ** (n - k)
    start = comm.Get_rank() * size
    return range(start, start + size)


def product_state(pattern: str, comm: Any = None) -> np.ndarray:
    """This rank's chunk of ``spinflux.product_state(pattern)``.

    Parameters
    ----------
    pattern : str
        One of ``0``, ``1``, ``+`` and ``-`` per qubit, leftmost the most
        significant bit.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    numpy.ndarray
        complex128, the amplitudes of ``local_range(len(pattern))``.

    Raises
    ------
    TypeError
        ``pattern`` is not a str.
    ValueError
        ``pattern`` is empty or has another character; or the rank count
        does not fit the number of qubits (see :func:`local_range`).
    """
    comm = communicator(comm)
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


def random_state(n: int, seed: int, comm: Any = None) -> np.ndarray:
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

    Returns
    -------
    numpy.ndarray
        complex128, the amplitudes of ``local_range(n)``.

    Raises
    ------
    ValueError
        The rank count does not fit the number of qubits (see
        :func:`local_range`).
    """
    comm = communicator(comm)
    span = local_range(n, comm)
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


def gather(psi_local: Any, comm: Any = None, root: int = 0) -> np.ndarray | None:
    """The whole state on rank ``root``, for small n.

    Parameters
    ----------
    psi_local : array_like
        This rank's chunk.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    root : int, default 0
        The rank that receives the state.

    Returns
    -------
    numpy.ndarray or None
        The 2**n amplitudes on ``root``, None on the other ranks.

    Raises
    ------
    TypeError, ValueError
        ``psi_local`` is not a vector of numbers, or has a non-finite
        amplitude.
    """
    comm = communicator(comm)
    chunk = as_state(psi_local)
    out = None
    if comm.Get_rank() == root:
        out = np.empty(len(chunk) * comm.Get_size(), dtype=np.complex128)
    comm.Gather(chunk, out, root=root)
    return out
