"""Independent dense references for the package tests: Kronecker products and expm."""

from __future__ import annotations

from collections.abc import Iterable
from functools import reduce

import numpy as np
import scipy.linalg

# Thread count for the tests: more than one, so the parallel path runs, but few
# enough that a busy machine does not stall the OpenMP barriers.
THREADS = 2

PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}


def dense(terms: Iterable[tuple[str, complex]]) -> np.ndarray:
    """sum_k c_k kron(P_k0, P_k1, ...): the leftmost letter is the most significant bit."""
    total: np.ndarray | None = None
    for label, c in terms:
        term = c * reduce(np.kron, [PAULI[ch] for ch in label])
        total = term if total is None else total + term
    assert total is not None, "no terms"
    return total


def evolved(matrix: np.ndarray, psi: np.ndarray, t: float) -> np.ndarray:
    return scipy.linalg.expm(-1j * t * matrix) @ psi


def random_state(rng: np.random.Generator, n: int) -> np.ndarray:
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return psi / np.linalg.norm(psi)


def random_terms(
    rng: np.random.Generator, n: int, count: int, *, hermitian: bool = True
) -> list[tuple[str, complex]]:
    labels = ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(count)]
    coeffs = rng.normal(size=count)
    if not hermitian:
        coeffs = coeffs + 1j * rng.normal(size=count)
    return [(label, complex(c)) for label, c in zip(labels, coeffs)]
