"""Independent references for the tests: Pauli sums as dense and sparse matrices, built
without the package, and the exact evolution by expm.

A term is (label, coefficient), the package's order; the leftmost letter of a label acts
on the most significant bit of a state's index."""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from functools import reduce

import numpy as np
import scipy.linalg
import scipy.sparse

# Thread count for the tests: more than one, so the parallel path runs, but few
# enough that a busy machine does not stall the OpenMP barriers.
THREADS = 2

Terms = Sequence[tuple[str, complex]]

PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}


def dense(terms: Iterable[tuple[str, complex]]) -> np.ndarray:
    """sum_k c_k kron(P_k0, P_k1, ...), by Kronecker products."""
    total: np.ndarray | None = None
    for label, c in terms:
        term = c * reduce(np.kron, [PAULI[ch] for ch in label])
        total = term if total is None else total + term
    assert total is not None, "no terms"
    return total


def sparse(terms: Terms) -> scipy.sparse.csr_matrix:
    """The same operator as CSR, built from bit masks without Kronecker products (for sizes
    whose dense matrix would not fit)."""
    n = len(terms[0][0])
    dim = 2**n
    idx = np.arange(dim, dtype=np.int64)
    rows, cols, vals = [], [], []
    for label, coeff in terms:
        x = z = ny = 0
        for k, ch in enumerate(label):
            bit = 1 << (n - 1 - k)
            x |= bit if ch in "XY" else 0
            z |= bit if ch in "ZY" else 0
            ny += ch == "Y"
        masked = idx & z
        if hasattr(np, "bitwise_count"):
            parity = np.bitwise_count(masked) & 1
        else:
            parity = np.array([bin(int(i)).count("1") & 1 for i in masked])
        rows.append(idx ^ x)
        cols.append(idx)
        vals.append(coeff * (1j**ny) * (1.0 - 2.0 * parity))
    return scipy.sparse.csr_matrix(
        (np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(dim, dim)
    )


def evolved(matrix: np.ndarray, psi: np.ndarray, t: float) -> np.ndarray:
    """exp(-i t matrix) psi."""
    return scipy.linalg.expm(-1j * t * matrix) @ psi


def random_vector(rng: np.random.Generator, dim: int) -> np.ndarray:
    """A random unit vector of dim complex amplitudes (a sector's state, say)."""
    psi = rng.normal(size=dim) + 1j * rng.normal(size=dim)
    return psi / np.linalg.norm(psi)


def random_state(rng: np.random.Generator, n: int) -> np.ndarray:
    """A random unit state of n qubits."""
    return random_vector(rng, 2**n)


def random_terms(
    rng: np.random.Generator, n: int, count: int, *, hermitian: bool = True, identity: float = 0.0
) -> list[tuple[str, complex]]:
    """count random words on n qubits with normal coefficients (complex ones unless
    hermitian), and identity * I when identity is not 0."""
    labels = ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(count)]
    coeffs = rng.normal(size=count)
    if not hermitian:
        coeffs = coeffs + 1j * rng.normal(size=count)
    terms = [(label, complex(c)) for label, c in zip(labels, coeffs)]
    if identity:
        terms.append(("I" * n, complex(identity)))
    return terms


def ising_chain(n: int, h: float = 0.9, j: float = 1.0) -> list[tuple[str, complex]]:
    """-j sum Z_k Z_k+1 - h sum X_k on an open chain, written letter by letter."""
    terms: list[tuple[str, complex]] = []
    for k in range(n - 1):
        s = ["I"] * n
        s[k] = s[k + 1] = "Z"
        terms.append(("".join(s), complex(-j)))
    for k in range(n):
        s = ["I"] * n
        s[k] = "X"
        terms.append(("".join(s), complex(-h)))
    return terms


def brute_states(n: int, k: int) -> np.ndarray:
    return np.array([s for s in range(2**n) if bin(s).count("1") == k], dtype=np.int64)


def label(n: int, letters: dict[int, str]) -> str:
    return "".join(letters.get(q, "I") for q in range(n))


# The words of a four-site ring exchange, each with its sign: their sum keeps the number of
# ones, though no word alone does.
RING_EXCHANGE = [
    ("XXXX", 1),
    ("YYYY", 1),
    ("XXYY", 1),
    ("YYXX", 1),
    ("XYYX", 1),
    ("YXXY", 1),
    ("XYXY", -1),
    ("YXYX", -1),
]


def conserving_terms(rng: np.random.Generator, n: int) -> list[tuple[str, complex]]:
    """XX + YY on random pairs with random couplings, ZZ, random Z fields,
    XY - YX, a four-body ring exchange and an identity part."""
    terms: list[tuple[str, complex]] = [("I" * n, 0.25)]
    for a in range(n):
        b = int((a + 1 + rng.integers(n - 1)) % n)
        j = float(rng.normal())
        terms += [(label(n, {a: "X", b: "X"}), j), (label(n, {a: "Y", b: "Y"}), j)]
        terms.append((label(n, {a: "Z", b: "Z"}), float(rng.normal())))
        terms.append((label(n, {a: "Z"}), float(rng.normal())))
        d = float(rng.normal())
        c = (a + 1) % n
        terms += [(label(n, {a: "X", c: "Y"}), d), (label(n, {a: "Y", c: "X"}), -d)]
    if n >= 4:
        ring = float(rng.normal()) / 8
        for word, sign in RING_EXCHANGE:
            terms.append((label(n, dict(zip([0, 1, 2, 3], word))), sign * ring))
    return [(lab, complex(c)) for lab, c in terms]


def gibbs(matrix: np.ndarray, beta: float) -> tuple[np.ndarray, np.ndarray, float]:
    """Eigenvalues, Boltzmann weights (summing to 1) and ln Z of a dense Hermitian matrix."""
    w = np.linalg.eigvalsh(matrix)
    p = np.exp(-beta * (w - w[0]))
    return w, p / p.sum(), math.log(p.sum()) - beta * w[0]


def jackson(count: int) -> np.ndarray:
    """Jackson's damping factors for count moments (Weisse et al., Rev. Mod. Phys. 78, 275)."""
    k = np.arange(count)
    q = np.pi / (count + 1)
    return ((count - k + 1) * np.cos(k * q) + np.sin(k * q) / np.tan(q)) / (count + 1)


def broadened_peaks(
    energies: np.ndarray,
    weights: np.ndarray,
    omegas: np.ndarray,
    center: float,
    half: float,
    count: int,
) -> np.ndarray:
    """sum_n w_n delta(omega - E_n), each delta Jackson-broadened on the same interval."""
    x = (omegas - center) / half
    x_n = (energies - center) / half
    assert np.abs(x_n).max() < 1
    k = np.arange(count)
    factors = jackson(count) * np.where(k == 0, 1.0, 2.0)
    chebyshev_n = np.cos(np.outer(k, np.arccos(x_n)))  # T_k(x_n)
    inside = np.abs(x) < 1  # outside the interval that holds the spectrum: 0
    chebyshev_x = np.cos(np.outer(k, np.arccos(np.where(inside, x, 0.0))))
    series = (factors[:, None] * chebyshev_x).T @ (chebyshev_n @ weights)
    return np.where(inside, series / (np.pi * np.sqrt(np.where(inside, 1 - x**2, 1.0)) * half), 0.0)
