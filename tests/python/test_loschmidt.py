"""Loschmidt echo of the periodic transverse-field Ising chain against free fermions.

H = -J sum_j Z_j Z_{j+1} - h sum_j X_j on a ring of N sites. A Hadamard on
every site turns it into -J sum X X - h sum Z and |+...+> into |0...0>; the
Jordan-Wigner map with Z_j = 1 - 2 n_j makes |0...0> the fermion vacuum,
which has even fermion parity, where the ring's fermions are antiperiodic:
k = (2m + 1) pi / N. Each pair (k, -k) with 0 < k < pi evolves in the plane
spanned by the empty pair and the filled pair with the 2x2 Hamiltonian
[[-a_k, b_k], [b_k, a_k]], a_k = 2 (h - J cos k), b_k = 2 J sin k, so the
vacuum amplitude of the pair is cos(e_k t) + i (a_k / e_k) sin(e_k t) with
e_k = sqrt(a_k^2 + b_k^2), and its modulus squared is
1 - (b_k / e_k)^2 sin^2(e_k t). A lone k = pi (odd N) only adds a phase. So

    L(t) = |<+...+| exp(-i t H) |+...+>|^2
         = prod_{0 < k < pi} [1 - (2 J sin k / e_k)^2 sin^2(e_k t)].
"""

from __future__ import annotations

from typing import Literal

import numpy as np
import pytest

import spinflux

from dense_oracle import THREADS, evolved

TIMES = np.linspace(0.0, 3.0, 13)


def free_fermion_echo(n: int, j: float, h: float, times: np.ndarray) -> np.ndarray:
    ks = np.pi * (2 * np.arange(n) + 1) / n
    ks = ks[ks < np.pi - 1e-12]
    a = 2 * (h - j * np.cos(ks))
    b = 2 * j * np.sin(ks)
    e = np.hypot(a, b)
    factors = 1 - (b / e) ** 2 * np.sin(np.outer(times, e)) ** 2
    echo: np.ndarray = np.prod(factors, axis=1)
    return echo


CASES = [(3, 1.0, 0.5), (4, 1.0, 1.0), (5, 0.8, 2.0), (6, -1.0, 0.3), (8, 1.0, 1.0)]


@pytest.mark.parametrize(("n", "j", "h"), CASES)
def test_formula_against_dense_expm(n: int, j: float, h: float) -> None:
    matrix = spinflux.ising_chain(n, j=j, h=h, periodic=True).to_matrix()
    psi = spinflux.product_state("+" * n)
    dense_echo = [abs(np.vdot(psi, evolved(matrix, psi, t))) ** 2 for t in TIMES]
    np.testing.assert_allclose(free_fermion_echo(n, j, h, TIMES), dense_echo, rtol=0, atol=1e-12)


Method = Literal["auto", "chebyshev", "krylov", "taylor"]


@pytest.mark.parametrize("method", ["chebyshev", "krylov", "taylor"])
@pytest.mark.parametrize(("n", "j", "h"), [*CASES, (10, 1.0, 0.7)])
def test_evolve_against_formula(n: int, j: float, h: float, method: Method) -> None:
    H = spinflux.ising_chain(n, j=j, h=h, periodic=True)
    result = spinflux.evolve(
        H, spinflux.product_state("+" * n), TIMES, method=method, rtol=1e-10, threads=THREADS
    )
    assert isinstance(result, spinflux.Evolution)
    np.testing.assert_allclose(
        result.loschmidt_echo, free_fermion_echo(n, j, h, TIMES), rtol=0, atol=1e-8
    )


@pytest.mark.parametrize(
    ("n", "j", "h", "times"),
    [
        (16, 1.0, 1.0, TIMES),
        (18, 0.7, 1.3, np.linspace(0.0, 2.0, 5)),
        # One long step: |t| a = 20 * 32 = 640 in one series.
        (16, 1.0, 1.0, np.array([20.0])),
        (16, -0.6, 0.4, np.array([-7.5, 3.0])),
    ],
)
def test_default_method_against_formula_on_long_chains(
    n: int, j: float, h: float, times: np.ndarray
) -> None:
    H = spinflux.ising_chain(n, j=j, h=h, periodic=True)
    result = spinflux.evolve(H, spinflux.product_state("+" * n), times, rtol=1e-10, threads=THREADS)
    assert isinstance(result, spinflux.Evolution)
    # Steps add their errors: rtol per step, and the echo is a square.
    np.testing.assert_allclose(
        result.loschmidt_echo, free_fermion_echo(n, j, h, times), rtol=0, atol=4e-9 * len(times)
    )
