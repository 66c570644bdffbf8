"""The same bits for every thread count, on an idle machine and with cores kept busy.

Threads claim the chunks of every pass as they become free, so which thread
computes what changes from run to run, and more so when other processes take
cores; the results must not. Each kernel is also checked once against SciPy.
"""

from __future__ import annotations

import subprocess
import sys
from collections.abc import Iterator

import numpy as np
import pytest
import scipy.sparse.linalg

import _spinflux
import spinflux

from dense_oracle import random_state, random_terms, random_vector, sparse

COUNTS = (1, 2, 3, 7, 16, 64)


@pytest.fixture(params=["idle", "busy"])
def load(request: pytest.FixtureRequest) -> Iterator[str]:
    """Two other processes keep a core busy each while a busy test runs."""
    children = []
    if request.param == "busy":
        children = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        yield request.param
    finally:
        for child in children:
            child.kill()
            child.wait()


def hermitian_sum(n: int, count: int, seed: int) -> list[tuple[str, complex]]:
    return random_terms(np.random.default_rng(seed), n, count, identity=0.4)


@pytest.mark.parametrize("method", ["taylor", "krylov", "chebyshev"])
def test_evolve_has_the_same_bits_on_every_thread_count(load: str, method: str) -> None:
    # 2**15 amplitudes: every vector pass of the propagators runs on a team.
    terms = hermitian_sum(15, 30, seed=3)
    H = spinflux.Hamiltonian(terms)
    psi = random_state(np.random.default_rng(4), 15)
    one = spinflux.evolve(H, psi, 0.6, method=method, threads=1)
    exact = scipy.sparse.linalg.expm_multiply(-0.6j * sparse(terms), psi)
    assert np.linalg.norm(one - exact) < 1e-7
    for threads in COUNTS:
        assert np.array_equal(spinflux.evolve(H, psi, 0.6, method=method, threads=threads), one)


@pytest.mark.parametrize("method", ["taylor", "krylov", "chebyshev"])
@pytest.mark.parametrize("space", ["two sweeps", "sector"])
def test_evolve_across_sweeps_and_in_a_sector_has_the_same_bits(
    load: str, method: str, space: str
) -> None:
    # The ring's bond across the ends flips the top and bottom bits of 2**18
    # amplitudes: a product of two sweeps, whose sink and the work after it
    # wait for the second. Half filling of 16 sites: 12870 amplitudes, the
    # sector's product on a team.
    n = 18 if space == "two sweeps" else 16
    H = spinflux.xxz_chain(n, delta=0.5, periodic=True) + spinflux.Hamiltonian(
        [("Z" + "I" * (n - 1), 0.3)]
    )
    terms = list(H.terms)
    rng = np.random.default_rng(12)
    sector = spinflux.Sector(n, ones=n // 2) if space == "sector" else None
    psi = random_vector(rng, sector.dimension if sector else 2**n)
    one = spinflux.evolve(H, psi, 0.2, sector=sector, method=method, threads=1)
    full = (lambda v: sector.embed(v)) if sector else (lambda v: v)
    exact = scipy.sparse.linalg.expm_multiply(-0.2j * sparse(terms), full(psi))
    assert np.linalg.norm(full(one) - exact) < 1e-7
    for threads in COUNTS:
        again = spinflux.evolve(H, psi, 0.2, sector=sector, method=method, threads=threads)
        assert np.array_equal(again, one), threads


def test_product_and_bounds_have_the_same_bits_on_every_thread_count(load: str) -> None:
    # The ring's bond across the ends flips the top and bottom bits: two sweeps.
    n = 18
    H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
    terms = list(H.terms)
    psi = random_state(np.random.default_rng(7), n)
    one = H.apply(psi, threads=1)
    assert np.abs(one - sparse(terms) @ psi).max() < 1e-12

    def core() -> object:
        # A fresh core Hamiltonian each time: it keeps its bounds once computed.
        return _spinflux._Hamiltonian([_spinflux._PauliWord(c, label) for label, c in terms])

    bounds = _spinflux._spectral_bounds(core(), 1)
    for threads in COUNTS:
        assert np.array_equal(H.apply(psi, threads=threads), one)
        assert _spinflux._spectral_bounds(core(), threads) == bounds


@pytest.mark.parametrize(
    "terms",
    [
        # One sweep (only diagonal words and flips inside a tile), and the ring's
        # two sweeps with an identity part.
        [("Z" + "I" * 17, 0.3), ("I" * 9 + "ZZ" + "I" * 7, -0.5), ("I" * 16 + "XY", 0.25j)],
        [*spinflux.xxz_chain(18, delta=0.5, periodic=True).terms, ("I" * 18, 1.5)],
    ],
    ids=["one sweep", "two sweeps"],
)
def test_measurement_passes_have_the_same_bits_on_every_thread_count(
    load: str, terms: list[tuple[str, complex]]
) -> None:
    rng = np.random.default_rng(10)
    a, b = random_state(rng, 18), 1e3 * random_state(rng, 18)
    b[5] = -2e3 + 0.5j  # the largest part, negative
    core = _spinflux._Hamiltonian([_spinflux._PauliWord(c, label) for label, c in terms])

    def passes(threads: int) -> list[object]:
        return [
            _spinflux._largest_part(b, threads),
            _spinflux._inner_pair(a, b, threads),
            _spinflux._expectation(core, b, threads),
        ]

    first = passes(1)
    assert first[0] == 2e3
    cross, norm2 = first[1]
    assert cross == _spinflux._inner(a, b, 1) and norm2 == _spinflux._inner(b, b, 1)
    assert abs(cross - np.vdot(a, b)) < 1e-9 * abs(np.vdot(b, b))
    want = np.vdot(b, sparse(terms) @ b)
    assert abs(first[2] - want) < 1e-12 * abs(norm2) * sum(abs(c) for _, c in terms)
    for threads in COUNTS:
        assert passes(threads) == first, threads


def test_largest_part_is_nan_when_an_entry_is() -> None:
    v = np.ones(2**16, dtype=complex)
    v[40000] = complex(0.0, np.nan)
    assert all(np.isnan(_spinflux._largest_part(v, threads)) for threads in (1, 7))
