"""State vectors: product states and the inner product."""

from __future__ import annotations

import numpy as np

__all__ = ["product_state"]

#: The amplitudes (of |0>, |1>) of each single-qubit state of a product state.
SINGLE_QUBIT = {
    "0": (1.0, 0.0),
    "1": (0.0, 1.0),
    "+": (2**-0.5, 2**-0.5),
    "-": (2**-0.5, -(2**-0.5)),
}


def inner(a: np.ndarray, b: np.ndarray) -> complex:
    """<a|b>, without BLAS.

    BLAS dot products of long vectors wake OpenBLAS's thread pool, whose
    threads then spin and take the cores from the OpenMP threads of the next
    propagator call; einsum's own loop keeps to the calling thread.
    """
    return complex(np.einsum("i,i->", a.conj(), b))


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
    bad = sorted(set(pattern) - set(SINGLE_QUBIT))
    if bad:
        raise ValueError(
            f"product_state({pattern!r}) has character(s) {''.join(bad)!r}; use 0, 1, + or -"
        )
    return kron_product(pattern, np.ones(1, dtype=np.complex128))


def kron_product(pattern: str, state: np.ndarray) -> np.ndarray:
    """state (x) the single-qubit states of pattern, in order."""
    for char in pattern:
        state = np.kron(state, np.asarray(SINGLE_QUBIT[char], dtype=np.complex128))
    return state
