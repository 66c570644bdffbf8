"""The Hamiltonian's operator algebra against dense matrices, and batched expectations."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pytest

from spinflux import Hamiltonian

from dense_oracle import THREADS, dense, random_state, random_terms


@pytest.fixture
def rng() -> np.random.Generator:
    return np.random.default_rng(19)


def matrix(H: Hamiltonian) -> np.ndarray:
    return dense(H.terms)


@pytest.mark.parametrize(("n", "left", "right"), [(1, 3, 4), (3, 6, 5), (4, 12, 9)])
@pytest.mark.parametrize("hermitian", [True, False])
def test_product_is_the_matrix_product(
    rng: np.random.Generator, n: int, left: int, right: int, hermitian: bool
) -> None:
    A = Hamiltonian(random_terms(rng, n, left, hermitian=hermitian))
    B = Hamiltonian(random_terms(rng, n, right, hermitian=hermitian))
    product = A @ B
    np.testing.assert_allclose(matrix(product), matrix(A) @ matrix(B), atol=1e-12)
    # Simplified: each word once.
    labels = [label for label, _ in product]
    assert len(labels) == len(set(labels))


def test_square_gives_the_energy_variance(rng: np.random.Generator) -> None:
    H = Hamiltonian(random_terms(rng, 4, 10))
    psi = random_state(rng, 4)
    m = matrix(H)
    variance = np.vdot(psi, m @ m @ psi) - np.vdot(psi, m @ psi) ** 2
    got = (H @ H).expectation(psi, threads=THREADS) - H.expectation(psi, threads=THREADS) ** 2
    assert got == pytest.approx(variance, abs=1e-12)


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        ("X", "Z", [("Y", -1j)]),
        ("Z", "X", [("Y", 1j)]),
        ("XY", "YX", [("ZZ", 1.0)]),
        ("YY", "YY", [("II", 1.0)]),
    ],
)
def test_word_products(left: str, right: str, expected: list[tuple[str, complex]]) -> None:
    product = Hamiltonian([(left, 1.0)]) @ Hamiltonian([(right, 1.0)])
    assert product.terms == tuple((label, complex(c)) for label, c in expected)


def test_anticommuting_parts_cancel_exactly() -> None:
    X, Z = Hamiltonian([("X", 1.0)]), Hamiltonian([("Z", 1.0)])
    # XZ + ZX = 0: only the identity of X^2 + Z^2 is left.
    assert ((X + Z) @ (X + Z)).terms == (("I", 2 + 0j),)
    # A product that vanishes is the zero operator, on the identity.
    assert (X @ Z + Z @ X).simplify().terms == (("I", 0j),)


def test_scalars_sum_division_and_adjoint(rng: np.random.Generator) -> None:
    terms = random_terms(rng, 3, 6, hermitian=False)
    H = Hamiltonian(terms)
    eye = np.eye(8)
    cases = [
        (H + 2.5, matrix(H) + 2.5 * eye),
        (2.5 + H, matrix(H) + 2.5 * eye),
        (H - 1j, matrix(H) - 1j * eye),
        (1 - H, eye - matrix(H)),
        (H / 4, matrix(H) / 4),
        (H / (1 + 1j), matrix(H) / (1 + 1j)),
        (H.adjoint(), matrix(H).conj().T),
        (sum([H, H.adjoint(), 3 * H]), 4 * matrix(H) + matrix(H).conj().T),
    ]
    for got, want in cases:
        np.testing.assert_allclose(matrix(got), want, atol=1e-14)
    # Adding 0 (as sum() starts with) adds no term.
    assert (H + 0).terms == H.terms and (0 + H).terms == H.terms
    assert sum([H]).terms == H.terms


@pytest.mark.parametrize(
    ("expression", "error", "match"),
    [
        (lambda H: H / 0, ZeroDivisionError, "divide a Hamiltonian by zero"),
        (lambda H: H + "1", TypeError, "unsupported operand"),
        (lambda H: H + math.inf, ValueError, "not finite"),
        (lambda H: H / True, TypeError, "unsupported operand"),
        (lambda H: H @ Hamiltonian([("X", 1.0)]), ValueError, "multiply Hamiltonians on 2 and 1"),
    ],
)
def test_algebra_errors(expression: Any, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        expression(Hamiltonian([("XZ", 1.0)]))


def test_equality_compares_the_operators() -> None:
    a = Hamiltonian([("ZZ", 0.1), ("XI", 1.0), ("ZZ", 0.2), ("ZZ", 0.3)])
    # The same operator, its terms in another order, merged or split otherwise.
    b = Hamiltonian([("XI", 1.0), ("ZZ", 0.3), ("ZZ", 0.2), ("ZZ", 0.1)])
    c = Hamiltonian([("ZZ", 0.6000000000000001), ("XI", 1.0), ("YY", 0.0)])
    assert a == b and hash(a) == hash(b)
    assert a.simplify() == b
    assert a != Hamiltonian([("ZZ", 0.6), ("XI", 1.0 + 1e-15)])
    assert a != Hamiltonian([("ZZI", 0.6), ("XII", 1.0)])
    assert c == c.simplify()
    assert len({a, b, a.simplify()}) == 1
    assert Hamiltonian([("X", 1.0), ("X", -1.0)]) == Hamiltonian([("I", 0.0)])


def test_expectation_of_a_batch_is_one_value_per_column(rng: np.random.Generator) -> None:
    H = Hamiltonian(random_terms(rng, 3, 7, hermitian=False))
    psi = np.stack([random_state(rng, 3) * s for s in (1.0, 2.0, 0.5j)], axis=1)
    got = H.expectation(psi, threads=THREADS)
    m = matrix(H)
    want = [np.vdot(col, m @ col) / np.vdot(col, col) for col in psi.T]
    assert got.shape == (3,) and got.dtype == np.complex128
    np.testing.assert_allclose(got, want, atol=1e-14)
    np.testing.assert_array_equal(got[1], H.expectation(psi[:, 1], threads=THREADS))
    psi[:, 2] = 0
    with pytest.raises(ValueError, match=r"psi\[:, 2\] is the zero vector"):
        H.expectation(psi)
