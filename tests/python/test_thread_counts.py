"""The same bits for every thread count, on an idle machine and with cores kept busy.

Threads claim the chunks of every pass as they become free, so which thread
computes what changes from run to run, and more so when other processes take
cores; the results must not. Each kernel is also checked once against SciPy.
"""

from __future__ import annotations

import subprocess
import sys
from collections.abc import Iterator

import _spinflux_dist as dist
import numpy as np
import pytest
import scipy.sparse.linalg

import _spinflux
import spinflux

from oracle import random_state, random_terms, sparse_matrix

COUNTS = (1, 2, 3, 7, 16, 64)


@pytest.fixture(params=["idle", "busy"])
def load(request: pytest.FixtureRequest) -> Iterator[str]:
    """Two other processes keep a core busy each while a busy test runs."""
    children = []
    if request.param == "busy":
        children = [
            subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)
        ]
    try:
        yield request.param
    finally:
        for child in children:
            child.kill()
            child.wait()


def hermitian_sum(n: int, count: int, seed: int) -> list[tuple[complex, str]]:
    return random_terms(np.random.default_rng(seed), n, count, identity=0.4)


@pytest.mark.parametrize("method", ["taylor", "krylov", "chebyshev"])
def test_evolve_has_the_same_bits_on_every_thread_count(load: str, method: str) -> None:
    # 2**15 amplitudes: every vector pass of the propagators runs on a team.
    terms = hermitian_sum(15, 30, seed=3)
    H = spinflux.Hamiltonian([(label, c) for c, label in terms])
    psi = random_state(np.random.default_rng(4), 2**15)
    one = spinflux.evolve(H, psi, 0.6, method=method, threads=1)
    exact = scipy.sparse.linalg.expm_multiply(-0.6j * sparse_matrix(terms), psi)
    assert np.linalg.norm(one - exact) < 1e-7
    for threads in COUNTS:
        assert np.array_equal(spinflux.evolve(H, psi, 0.6, method=method, threads=threads), one)


def test_product_and_bounds_have_the_same_bits_on_every_thread_count(load: str) -> None:
    # The ring's bond across the ends flips the top and bottom bits: two sweeps.
    n = 18
    H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
    terms = [(c, label) for label, c in H.terms]
    psi = random_state(np.random.default_rng(7), 2**n)
    one = H.apply(psi, threads=1)
    assert np.abs(one - sparse_matrix(terms) @ psi).max() < 1e-12

    def core() -> object:
        # A fresh core Hamiltonian each time: it keeps its bounds once computed.
        return _spinflux._Hamiltonian([_spinflux._PauliWord(c, label) for c, label in terms])

    bounds = _spinflux._spectral_bounds(core(), 1)
    for threads in COUNTS:
        assert np.array_equal(H.apply(psi, threads=threads), one)
        assert _spinflux._spectral_bounds(core(), threads) == bounds


@pytest.mark.parametrize(
    "terms",
    [
        # One sweep (only diagonal words and flips inside a tile), and the ring's
        # two sweeps with an identity part.
        [(0.3, "Z" + "I" * 17), (-0.5, "I" * 9 + "ZZ" + "I" * 7), (0.25j, "I" * 16 + "XY")],
        [(c, label) for label, c in spinflux.xxz_chain(18, delta=0.5, periodic=True).terms]
        + [(1.5, "I" * 18)],
    ],
    ids=["one sweep", "two sweeps"],
)
def test_measurement_passes_have_the_same_bits_on_every_thread_count(
    load: str, terms: list[tuple[complex, str]]
) -> None:
    rng = np.random.default_rng(10)
    a, b = random_state(rng, 2**18), 1e3 * random_state(rng, 2**18)
    b[5] = -2e3 + 0.5j  # the largest part, negative
    core = _spinflux._Hamiltonian([_spinflux._PauliWord(c, label) for c, label in terms])

    def passes(threads: int) -> list[object]:
        return [_spinflux._largest_part(b, threads), _spinflux._inner_pair(a, b, threads),
                _spinflux._expectation(core, b, threads)]

    first = passes(1)
    assert first[0] == 2e3
    cross, norm2 = first[1]
    assert cross == _spinflux._inner(a, b, 1) and norm2 == _spinflux._inner(b, b, 1)
    assert abs(cross - np.vdot(a, b)) < 1e-9 * abs(np.vdot(b, b))
    want = np.vdot(b, sparse_matrix(terms) @ b)
    assert abs(first[2] - want) < 1e-12 * abs(norm2) * sum(abs(c) for c, _ in terms)
    for threads in COUNTS:
        assert passes(threads) == first, threads


def test_largest_part_is_nan_when_an_entry_is() -> None:
    v = np.ones(2**16, dtype=complex)
    v[40000] = complex(0.0, np.nan)
    assert all(np.isnan(_spinflux._largest_part(v, threads)) for threads in (1, 7))


def distributed_kernels(op: object, v: np.ndarray, w: np.ndarray, acc: np.ndarray,
                        threads: int) -> list[object]:
    """Every pass of the distributed propagators on this rank's chunk, fresh outputs."""
    size = len(v)
    rows = np.empty(size, dtype=complex)
    dist._partner_rows(op, 0, v, rows, 0, threads)
    local = np.empty(size, dtype=complex)
    dist._local_product(op, v, local, None, threads)
    term, total = w.copy(), acc.copy()
    peaks = dist._taylor_term(op, v, term, 0.5, 0.1j, -0.2j, total, threads)
    cheb, result = w.copy(), acc.copy()
    dist._chebyshev_term(op, v, cheb, -0.5, 0.8, 0.1, result, 0.3 - 0.1j, threads)
    added = w.copy()
    dist._add_piece(added, 100, v[: size - 100], 0.25, threads)
    return [rows, local, term, total, peaks, cheb, result, added,
            _spinflux._inner(v, w, threads), dist._max_abs2(v, threads)]


def test_distributed_kernels_have_the_same_bits_on_every_thread_count(load: str) -> None:
    # Two ranks of 2**15 amplitudes each; the rank's own block and its partner's.
    n, size = 16, 2**15
    terms = random_terms(np.random.default_rng(8), n, 24, identity=0.2, complex_coeffs=True)
    terms += [(0.7, "X" + "Z" * (n - 1)), (-0.3, "Y" + "X" * (n - 1))]
    full = sparse_matrix(terms)
    rng = np.random.default_rng(9)
    v, w, acc = (random_state(rng, size) for _ in range(3))
    for rank in (0, 1):
        op = dist._RankOperator([(complex(c), label) for c, label in terms], 2, rank)
        own = slice(rank * size, (rank + 1) * size)
        other = slice((1 - rank) * size, (2 - rank) * size)
        assert list(op.partners) == [1 - rank]
        first = distributed_kernels(op, v, w, acc, 1)
        rows, local = first[0], first[1]
        assert np.abs(rows - full[other, own] @ v).max() < 1e-12
        local_identity = complex(op.local_identity)
        assert np.abs(local + local_identity * v - full[own, own] @ v).max() < 1e-12
        assert abs(first[8] - np.vdot(v, w)) < 1e-12
        assert first[9] == np.max(v.real**2 + v.imag**2)
        for threads in COUNTS:
            for got, want in zip(distributed_kernels(op, v, w, acc, threads), first):
                assert np.array_equal(got, want), threads
