"""State vectors: product states and the inner product."""

from __future__ import annotations

import numpy as np

import _spinflux

__all__ = ["product_state"]

#: The amplitudes (of |0>, |1>) of each single-qubit state of a product state.
SINGLE_QUBIT = {
    "0": (1.0, 0.0),
    "1": (0.0, 1.0),
    "+": (2**-0.5, 2**-0.5),
    "-": (2**-0.5, -(2**-0.5)),
}


def inner(a: np.ndarray, b: np.ndarray, num_threads: int = 1) -> complex:
    """<a|b> of two contiguous complex128 vectors, by the core's inner product.

    Its sums run over fixed chunks, so the value does not depend on
    num_threads (and it wakes no BLAS thread pool, whose spinning threads
    would take the cores from the propagators' OpenMP threads).
    """
    return complex(_spinflux._inner(a, b, num_threads))


def product_state(pattern: str) -> np.ndarray:
    """The normalised product state given by one character per qubit.

    Parameters
    ----------
    pattern : str
        One of ``0`` and ``1`` (the Z basis) or ``+`` and ``-`` (the X basis)
        per qubit. As with Pauli labels, the leftmost character is the most
        significant bit: ``product_state("10")`` is the basis state with
        index 2.

    Returns
    -------
    numpy.ndarray
        complex128, 2**n amplitudes.

    Raises
    ------
    TypeError
        ``pattern`` is not a str.
    ValueError
        ``pattern`` is empty or has another character.

    Examples
    --------
    >>> import spinflux
    >>> spinflux.product_state("10")
    array([0.+0.j, 0.+0.j, 1.+0.j, 0.+0.j])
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
