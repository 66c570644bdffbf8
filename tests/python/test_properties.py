"""Properties of the evolution over random Pauli sums, states and times, for every method.

The examples are derandomized on CI (see conftest.py), so a failure there
repeats; hypothesis prints the failing example.
"""

from __future__ import annotations

import typing

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import spinflux  # noqa: E402
from spinflux import _evolve  # noqa: E402

from dense_oracle import THREADS, dense, evolved  # noqa: E402

# Every method the package offers, so a new one is checked as soon as it exists.
METHODS = typing.get_args(_evolve.Method)
RTOL = 1e-10
# The core's rtol is per step, against the state's norm; the dense reference
# adds roundoff of its own.
TOL = 20 * RTOL


@st.composite
def pauli_sums(draw: st.DrawFn) -> list[tuple[str, float]]:
    """A Hermitian Pauli sum on 1 to 6 qubits with 1 to 8 terms."""
    n = draw(st.integers(1, 6))
    label = st.text(alphabet="IXYZ", min_size=n, max_size=n)
    coeff = st.floats(-2.0, 2.0, allow_nan=False).filter(lambda c: c != 0.0)
    return draw(st.lists(st.tuples(label, coeff), min_size=1, max_size=8))


def states(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return psi * rng.uniform(0.1, 10.0) / np.linalg.norm(psi)


times = st.floats(-3.0, 3.0, allow_nan=False)
seeds = st.integers(0, 2**32 - 1)


def run(terms: list[tuple[str, float]], psi: np.ndarray, t: float, method: str) -> np.ndarray:
    out: np.ndarray = spinflux.evolve(
        spinflux.Hamiltonian(terms), psi, t, method=method, rtol=RTOL, threads=THREADS
    )
    return out


@given(terms=pauli_sums(), seed=seeds, t=times)
def test_methods_agree_with_dense_expm_and_keep_the_norm(
    terms: list[tuple[str, float]], seed: int, t: float
) -> None:
    psi = states(len(terms[0][0]), seed)
    scale = np.linalg.norm(psi)
    exact = evolved(dense(terms), psi, t)
    results = {m: run(terms, psi, t, m) for m in METHODS}
    for method, out in results.items():
        assert np.linalg.norm(out - exact) <= TOL * scale, method
        assert abs(np.linalg.norm(out) - scale) <= TOL * scale, method
    first, *rest = results.values()
    for other in rest:
        assert np.linalg.norm(other - first) <= 2 * TOL * scale


@given(terms=pauli_sums(), seed=seeds, t1=times, t2=times, method=st.sampled_from(METHODS))
def test_two_steps_make_one(
    terms: list[tuple[str, float]], seed: int, t1: float, t2: float, method: str
) -> None:
    psi = states(len(terms[0][0]), seed)
    split = run(terms, run(terms, psi, t1, method), t2, method)
    whole = run(terms, psi, t1 + t2, method)
    assert np.linalg.norm(split - whole) <= 3 * TOL * np.linalg.norm(psi)
