"""Batches of states, H @ psi on arrays and H as a SciPy LinearOperator."""

from __future__ import annotations

import sys
from typing import Any, Literal

import numpy as np
import pytest
import scipy.sparse.linalg
from threadpoolctl import threadpool_limits

import spinflux
from spinflux import Hamiltonian, TimeDependentHamiltonian

from dense_oracle import THREADS, dense, random_state, random_terms

SEED = 20261218
Method = Literal["krylov", "taylor"]


@pytest.fixture
def rng() -> np.random.Generator:
    return np.random.default_rng(SEED)


def batch(rng: np.random.Generator, n: int, count: int) -> np.ndarray:
    """count states as columns, in Fortran order, with one real column."""
    columns = [random_state(rng, n) for _ in range(count)]
    columns[0] = np.abs(columns[0])
    return np.asfortranarray(np.stack(columns, axis=1))


# -- batches --------------------------------------------------------------------------------


def _constant(n: int, rng: np.random.Generator) -> Hamiltonian:
    return Hamiltonian([*random_terms(rng, n, 9), ("I" * n, 0.2)])


def _driven(n: int, rng: np.random.Generator) -> TimeDependentHamiltonian:
    return TimeDependentHamiltonian(
        [(spinflux.ising_chain(n, h=0.0), 1.0), (_constant(n, rng), lambda t: 1.0 - t)]
    )


@pytest.mark.parametrize("method", ["krylov", "taylor"])
@pytest.mark.parametrize("make", [_constant, _driven], ids=["constant", "driven"])
def test_each_column_is_the_single_vector_result(
    rng: np.random.Generator, method: Method, make: Any
) -> None:
    n = 4
    H = make(n, rng)
    psi = batch(rng, n, 3)
    kwargs: dict[str, Any] = {
        "method": method,
        "rtol": 1e-9,
        "threads": THREADS,
        "observables": {
            "z0": Hamiltonian([("Z" + "I" * (n - 1), 1.0)]),
            "skew": Hamiltonian([("XY" + "I" * (n - 2), 1j)]),
        },
        "entropies": {"half": [0, 1]},
    }
    if isinstance(H, TimeDependentHamiltonian):
        kwargs["max_step"] = 0.2
    times = [0.0, 0.7, 0.3, 1.5]
    together = spinflux.evolve(H, psi, times, **kwargs)
    assert isinstance(together, spinflux.Evolution)
    assert together.state.shape == psi.shape and together.overlaps.shape == (4, 3)
    for b in range(psi.shape[1]):
        alone = spinflux.evolve(H, psi[:, b], times, **kwargs)
        assert isinstance(alone, spinflux.Evolution)
        np.testing.assert_array_equal(together.state[:, b], alone.state)
        np.testing.assert_array_equal(together.overlaps[:, b], alone.overlaps)
        for name in ("z0", "skew", "half"):
            np.testing.assert_array_equal(together[name][:, b], alone[name])
    assert together["z0"].dtype == np.float64 and together["skew"].dtype == np.complex128


def test_batch_at_one_time_gives_the_states(rng: np.random.Generator) -> None:
    H = _constant(3, rng)
    psi = batch(rng, 3, 2)
    out = spinflux.evolve(H, psi, 0.8, threads=THREADS)
    assert isinstance(out, np.ndarray) and out.shape == (8, 2) and out.dtype == np.complex128
    for b in range(2):
        np.testing.assert_array_equal(
            out[:, b], spinflux.evolve(H, psi[:, b], 0.8, threads=THREADS)
        )
    still = spinflux.evolve(H, psi, 0.0, threads=THREADS)
    np.testing.assert_array_equal(still, psi)
    assert not np.shares_memory(still, psi)


@pytest.mark.parametrize(
    ("psi", "error", "match"),
    [
        (
            np.ones((4, 0)),
            ValueError,
            r"shape \(4, 0\): a batch needs at least one column",
        ),
        (np.ones((8, 2)), ValueError, r"shape \(8, 2\), one state per column: psi has length 8"),
        (np.ones((4, 2, 1)), ValueError, "1-d vector or a 2-d array"),
        (
            np.array([[1, 0], [0, 0], [0, np.nan], [0, 0]]),
            ValueError,
            r"non-finite amplitude at index \(2, 1\)",
        ),
        (np.array([[1, 0], [0, 0], [0, 0], [0, 0]]), ValueError, r"psi\[:, 1\] is the zero vector"),
        (np.array([["a"] * 2] * 4), TypeError, "must hold numbers"),
    ],
)
def test_bad_batches_are_rejected_before_any_work(
    no_work: None, psi: np.ndarray, error: type, match: str
) -> None:
    with pytest.raises(error, match=match):
        spinflux.evolve(Hamiltonian([("XZ", 1.0)]), psi, [0.5, 1.0])


# -- H @ psi and the LinearOperator ----------------------------------------------------------


def test_matmul_of_arrays(rng: np.random.Generator) -> None:
    n = 4
    H = Hamiltonian(random_terms(rng, n, 7, hermitian=False))
    psi = batch(rng, n, 3)
    out = H @ psi
    assert out.shape == (16, 3) and out.dtype == np.complex128
    np.testing.assert_allclose(out, dense(H.terms) @ psi, atol=1e-13)
    for b in range(3):
        np.testing.assert_array_equal(out[:, b], H @ psi[:, b])
    with pytest.raises(ValueError, match="psi has length 8"):
        H @ np.ones((8, 2))


def test_linear_operator_products(rng: np.random.Generator) -> None:
    n = 4
    H = Hamiltonian([*random_terms(rng, n, 7, hermitian=False), ("I" * n, 0.5j)])
    op = H.as_linear_operator(threads=THREADS)
    assert isinstance(op, scipy.sparse.linalg.LinearOperator)
    assert op.shape == (16, 16) and op.dtype == np.complex128
    m = dense(H.terms)
    x = random_state(rng, n)
    X = batch(rng, n, 3)
    np.testing.assert_allclose(op.matvec(x), m @ x, atol=1e-13)
    np.testing.assert_allclose(op @ X, m @ X, atol=1e-13)
    np.testing.assert_allclose(op.rmatvec(x), m.conj().T @ x, atol=1e-13)
    np.testing.assert_allclose(op.H @ X, m.conj().T @ X, atol=1e-13)
    np.testing.assert_allclose(op.matvec(x.reshape(-1, 1)).ravel(), m @ x, atol=1e-13)
    np.testing.assert_allclose(op.matvec(x.real), m @ x.real, atol=1e-13)
    with pytest.raises(TypeError, match="threads must be an int"):
        H.as_linear_operator(threads=1.5)  # type: ignore[arg-type]


def free_fermion_ground_energy(n: int, j: float, h: float) -> float:
    """-sum_k sqrt(j^2 + h^2 - 2 j h cos k) over k = (2m + 1) pi / n: the even-parity ground state.

    See test_loschmidt for the map to free fermions; each pair (k, -k) lowers
    the vacuum by its energy e_k = 2 sqrt(...), and the vacuum energy -h n is
    cancelled by the pairs' diagonal parts.
    """
    k = np.pi * (2 * np.arange(n) + 1) / n
    return float(-np.sum(np.sqrt(j * j + h * h - 2 * j * h * np.cos(k))))


@pytest.mark.parametrize(("n", "h"), [(4, 0.5), (5, 1.0), (6, 1.7), (8, 1.0)])
def test_free_fermion_ground_energy_against_dense(n: int, h: float) -> None:
    matrix = spinflux.ising_chain(n, h=h, periodic=True).to_matrix()
    assert free_fermion_ground_energy(n, 1.0, h) == pytest.approx(np.linalg.eigvalsh(matrix)[0])


@pytest.mark.parametrize("h", [0.5, 1.0, 1.7])
def test_eigsh_ground_energy_of_the_ising_ring(h: float) -> None:
    n = 16
    H = spinflux.ising_chain(n, h=h, periodic=True)
    # ARPACK's own vector updates go through BLAS; its idle pool would spin on our threads.
    with threadpool_limits(limits=1, user_api="blas"):
        values, vectors = scipy.sparse.linalg.eigsh(
            H.as_linear_operator(threads=THREADS), k=1, which="SA", tol=1e-12
        )
    assert values[0] == pytest.approx(free_fermion_ground_energy(n, 1.0, h), rel=1e-10)
    assert H.expectation(vectors[:, 0], threads=THREADS).real == pytest.approx(values[0])


# -- the Evolution record ----------------------------------------------------------------


def _evolution(batch: bool) -> spinflux.Evolution:
    H = spinflux.ising_chain(4, h=0.7)
    psi = spinflux.product_state("++++")
    if batch:
        psi = np.stack([psi, spinflux.product_state("0000")], axis=1)
    result = spinflux.evolve(
        H,
        psi,
        [0.0, 0.5, 1.0],
        observables={"energy": H, "z0": Hamiltonian([("ZIII", 1.0)])},
        entropies={"half": [0, 1]},
        threads=2,
    )
    assert isinstance(result, spinflux.Evolution)
    return result


def test_evolution_repr_names_what_it_holds() -> None:
    assert repr(_evolution(False)) == (
        "Evolution(3 times from 0 to 1, state of shape (16,), "
        "observables=['energy', 'z0'], entropies=['half'])"
    )


@pytest.mark.parametrize("batch", [False, True])
def test_evolution_to_dataframe(batch: bool) -> None:
    pytest.importorskip("pandas")
    result = _evolution(batch)
    frame = result.to_dataframe()
    np.testing.assert_array_equal(frame.index.to_numpy(), result.times)
    assert frame.index.name == "t"
    names = ["overlap", "loschmidt_echo", "energy", "z0", "half"]
    values = {
        "overlap": result.overlaps,
        "loschmidt_echo": result.loschmidt_echo,
        **result.observables,
        **result.entropies,
    }
    if not batch:
        assert list(frame.columns) == names
        for name in names:
            np.testing.assert_array_equal(frame[name].to_numpy(), values[name])
    else:
        assert list(frame.columns) == [(name, b) for name in names for b in (0, 1)]
        for name in names:
            np.testing.assert_array_equal(frame[name].to_numpy(), values[name])


def test_evolution_to_dataframe_without_pandas(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="to_dataframe needs pandas"):
        _evolution(False).to_dataframe()


def test_evolution_refuses_a_name_for_both_kinds() -> None:
    result = _evolution(False)
    with pytest.raises(ValueError, match="'half' names both an observable and an entropy"):
        spinflux.Evolution(
            times=result.times,
            state=result.state,
            overlaps=result.overlaps,
            observables={"half": result["energy"]},
            entropies=result.entropies,
        )
