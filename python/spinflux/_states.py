"""State vectors: checks, thread counts and product states."""

from __future__ import annotations

import numbers
import os
from typing import Any

import numpy as np

__all__ = ["product_state"]

# The core takes a signed 32-bit thread count.
_INT32 = range(-(2**31), 2**31)

_SINGLE_QUBIT = {
    "0": (1.0, 0.0),
    "1": (0.0, 1.0),
    "+": (2**-0.5, 2**-0.5),
    "-": (2**-0.5, -(2**-0.5)),
}


def as_state(psi: Any) -> np.ndarray:
    """psi as a C-contiguous complex128 vector, or a clear error.

    Its length is the core's to check against the Hamiltonian.
    """
    array = np.asarray(psi)
    if array.dtype.kind not in "biufc":
        raise TypeError(f"psi must hold numbers, but its dtype is {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"psi must be a 1-d vector, but it has shape {array.shape}")
    state = np.ascontiguousarray(array, dtype=np.complex128)
    if not np.isfinite(state).all():
        bad = int(np.flatnonzero(~np.isfinite(state))[0])
        raise ValueError(f"psi has a non-finite amplitude at index {bad}: {state[bad]}")
    return state


def as_states(psi: Any) -> tuple[list[np.ndarray], bool]:
    """The columns of psi as contiguous complex128 vectors, and whether psi was 2-d.

    A vector is one state; an array of shape (2**n, B) is B states, one per
    column. Their length is the core's to check against the Hamiltonian.
    """
    array = np.asarray(psi)
    if array.dtype.kind not in "biufc":
        raise TypeError(f"psi must hold numbers, but its dtype is {array.dtype}")
    if array.ndim == 1:
        return [as_state(array)], False
    if array.ndim != 2:
        raise ValueError(
            f"psi must be a 1-d vector or a 2-d array of column vectors, "
            f"but it has shape {array.shape}"
        )
    if array.shape[1] == 0:
        raise ValueError(f"psi has shape {array.shape}: a batch needs at least one column")
    if not np.isfinite(array).all():
        row, col = (int(i[0]) for i in np.nonzero(~np.isfinite(array)))
        raise ValueError(
            f"psi has a non-finite amplitude at index ({row}, {col}): {array[row, col]}"
        )
    columns = [
        np.ascontiguousarray(array[:, b], dtype=np.complex128) for b in range(array.shape[1])
    ]
    return columns, True


def inner(a: np.ndarray, b: np.ndarray) -> complex:
    """<a|b>, without BLAS.

    BLAS dot products of long vectors wake OpenBLAS's thread pool, whose
    threads then spin and take the cores from the OpenMP threads of the next
    propagator call; einsum's own loop keeps to the calling thread.
    """
    return complex(np.einsum("i,i->", a.conj(), b))


def check_nonzero(state: np.ndarray) -> float:
    """The squared norm of state; a zero vector has no expectation values."""
    norm2 = inner(state, state).real
    if norm2 == 0.0:
        raise ValueError("psi is the zero vector")
    return norm2


def available_cores() -> int:
    """The number of cores this process may run on (its CPU affinity)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def default_threads() -> int:
    """OMP_NUM_THREADS when it names a thread count, else every available core.

    A list such as ``"4,2"`` gives the outermost level, the one the core uses.
    """
    first = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if first.isdigit() and int(first) > 0:
        return int(first)
    return available_cores()


def resolve_threads(threads: object) -> int:
    """The thread count to pass to the core.

    None follows OMP_NUM_THREADS and the CPU affinity (default_threads); -1
    means every available core, as SciPy's ``workers=-1``; other counts must be
    positive. (The core itself takes 0 or less as one thread; a caller who
    writes 0 has more likely made a mistake.)
    """
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(
            f"threads must be an int or None, not {type(threads).__name__}: {threads!r}"
        )
    if int(threads) == -1:
        return available_cores()
    if int(threads) not in _INT32:
        raise ValueError(f"threads must fit a signed 32-bit integer, got {threads!r}")
    if int(threads) < 1:
        raise ValueError(
            f"threads must be at least 1, or -1 for every available core, got {threads!r}"
        )
    return int(threads)


def product_state(pattern: str) -> np.ndarray:
    """The normalised product state given by one character per qubit.

    Characters: ``0`` and ``1`` (Z basis), ``+`` and ``-`` (X basis). As with
    Pauli labels, the leftmost character is the most significant bit:
    ``product_state("10")`` is the basis state with index 2.
    """
    if not isinstance(pattern, str):
        raise TypeError(f"product_state needs a str, not {type(pattern).__name__}")
    if not pattern:
        raise ValueError("product_state needs at least one qubit, got ''")
    bad = sorted(set(pattern) - set(_SINGLE_QUBIT))
    if bad:
        raise ValueError(
            f"product_state({pattern!r}) has character(s) {''.join(bad)!r}; use 0, 1, + or -"
        )
    state: np.ndarray = np.ones(1, dtype=np.complex128)
    for char in pattern:
        state = np.kron(state, np.asarray(_SINGLE_QUBIT[char], dtype=np.complex128))
    return state
