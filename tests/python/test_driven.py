"""Time-dependent Hamiltonians: exact integrals, an ODE solver and the observed order."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any, Literal

import numpy as np
import pytest
import scipy.integrate
import scipy.linalg
import scipy.sparse

import spinflux
from spinflux import Hamiltonian, TimeDependentHamiltonian

from dense_oracle import THREADS, dense, random_state, random_terms
from stopped_runs import stopping_at

SEED = 20261218
Method = Literal["chebyshev", "krylov", "taylor"]


@pytest.fixture
def rng() -> np.random.Generator:
    return np.random.default_rng(SEED)


def solve(
    matrices: list[np.ndarray],
    coeffs: list[Callable[[float], float]],
    psi: np.ndarray,
    times: np.ndarray,
) -> np.ndarray:
    """psi(t) at each time, from i dpsi/dt = sum_k c_k(t) M_k psi, by SciPy's DOP853."""
    # Sparse products: BLAS threads would spin between the solver's many small steps.
    sparse = [scipy.sparse.csr_array(m) for m in matrices]

    def rhs(t: float, y: np.ndarray) -> np.ndarray:
        out: np.ndarray = -1j * sum(c(t) * (m @ y) for m, c in zip(sparse, coeffs))
        return out

    span = (0.0, float(np.max(times)))
    done = scipy.integrate.solve_ivp(
        rhs, span, psi.astype(complex), method="DOP853", t_eval=times, rtol=1e-12, atol=1e-12
    )
    assert done.success
    states: np.ndarray = done.y.T
    return states


def _site(n: int, i: int, letter: str) -> str:
    return "I" * i + letter + "I" * (n - 1 - i)


def ramp_parts(n: int) -> tuple[Hamiltonian, Hamiltonian]:
    """The Ising bonds and the transverse field: two parts that do not commute."""
    bonds = spinflux.ising_chain(n, h=0.0, periodic=False).simplify()
    field = Hamiltonian([(_site(n, i, "X"), -1.0) for i in range(n)])
    return bonds, field


# -- one part, or parts that commute: the exact exponential of the integral ------------------

# (c(t), its integral from 0 to t): a cubic is integrated exactly by the two Gauss nodes.
SCHEDULES = [
    (lambda t: 0.7, lambda t: 0.7 * t),
    (lambda t: 1.0 - 0.5 * t + 0.3 * t**3, lambda t: t - 0.25 * t**2 + 0.075 * t**4),
    (lambda t: math.cos(2.0 * t), lambda t: 0.5 * math.sin(2.0 * t)),
]


@pytest.mark.parametrize("method", ["krylov", "taylor"])
@pytest.mark.parametrize(("coeff", "integral"), SCHEDULES, ids=["constant", "cubic", "cosine"])
def test_one_part_is_the_exponential_of_the_integral(
    rng: np.random.Generator,
    method: Method,
    coeff: Callable[[float], float],
    integral: Callable[[float], float],
) -> None:
    n = 4
    H0 = Hamiltonian([*random_terms(rng, n, 8), ("I" * n, 0.4)])
    psi = random_state(rng, n)
    times = [0.3, 1.1, 1.1, 2.0, 0.5]  # repeated and backwards too
    result = spinflux.evolve(
        TimeDependentHamiltonian([(H0, coeff)]),
        psi,
        times,
        max_step=0.01,
        method=method,
        rtol=1e-12,
        threads=THREADS,
    )
    assert isinstance(result, spinflux.Evolution)
    m = dense(H0.terms)
    exact = [scipy.linalg.expm(-1j * integral(t) * m) @ psi for t in times]
    np.testing.assert_allclose(result.state, exact[-1], rtol=0, atol=1e-10)
    np.testing.assert_allclose(result.overlaps, [np.vdot(psi, s) for s in exact], atol=1e-10)


def test_commuting_parts_are_the_exponential_of_the_integrals(rng: np.random.Generator) -> None:
    n = 5
    hopping = Hamiltonian(
        [(_site(n, i, "X")[:i] + "XX" + "I" * (n - 2 - i), 1.0) for i in range(n - 1)]
    )
    field = Hamiltonian([(_site(n, i, "X"), 0.5) for i in range(n)])
    parity = Hamiltonian([("X" * n, 1.0), ("I" * n, 0.3)])
    Ht = TimeDependentHamiltonian(
        [(hopping, lambda t: 1.0 + t), (field, -0.8), (parity, lambda t: t**2 - 1.0)]
    )
    psi = random_state(rng, n)
    T = 1.7
    out = spinflux.evolve(Ht, psi, T, max_step=0.25, rtol=1e-12, threads=THREADS)
    generator = (
        (T + T**2 / 2) * dense(hopping.terms)
        - 0.8 * T * dense(field.terms)
        + (T**3 / 3 - T) * dense(parity.terms)
    )
    np.testing.assert_allclose(out, scipy.linalg.expm(-1j * generator) @ psi, atol=1e-10)


# -- parts that do not commute: an ODE solver ------------------------------------------------


@pytest.mark.parametrize(
    ("n", "method", "hermitian"),
    [(3, "krylov", True), (5, "chebyshev", True), (6, "taylor", True), (4, "taylor", False)],
)
def test_non_commuting_parts_against_an_ode_solver(
    rng: np.random.Generator, n: int, method: Method, hermitian: bool
) -> None:
    bonds, field = ramp_parts(n)
    extra = Hamiltonian(random_terms(rng, n, 4, hermitian=hermitian))
    coeffs: list[Callable[[float], float]] = [
        lambda t: 1.0,
        lambda t: 2.0 - 1.5 * t,
        lambda t: 0.5 * math.sin(3.0 * t),
    ]
    Ht = TimeDependentHamiltonian(list(zip([bonds, field, extra], coeffs)))
    psi = random_state(rng, n)
    times = np.linspace(0.0, 2.0, 5)
    observable = Hamiltonian([(_site(n, 0, "Z"), 1.0)])
    result = spinflux.evolve(
        Ht,
        psi,
        times,
        max_step=0.01,
        method=method,
        rtol=1e-12,
        threads=THREADS,
        observables={"z0": observable},
    )
    assert isinstance(result, spinflux.Evolution)
    states = solve([dense(op.terms) for op in (bonds, field, extra)], coeffs, psi, times)
    norms = np.linalg.norm(states, axis=1) ** 2
    np.testing.assert_allclose(result.state, states[-1], rtol=0, atol=1e-8)
    np.testing.assert_allclose(result.overlaps, states @ psi.conj(), rtol=0, atol=1e-8)
    z0 = dense(observable.terms)
    expected = np.einsum("ti,ij,tj->t", states.conj(), z0, states) / norms
    np.testing.assert_allclose(
        result["z0"], expected if not hermitian else expected.real, atol=1e-8
    )


def test_enclosure_of_weighted_parts_holds_every_sum(rng: np.random.Generator) -> None:
    # The Chebyshev steps take their bounds from the parts': each weighted
    # sum's spectrum must lie inside, for weights of either sign and zero.
    from spinflux._driven import _enclosure

    n = 4
    parts = [*ramp_parts(n), Hamiltonian(random_terms(rng, n, 6))]
    pairs = [spinflux_core_bounds(op) for op in parts]
    lo, hi = np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs])
    residual = [dense([(s, c) for s, c in op.terms if set(s) != {"I"}]) for op in parts]
    for w in [*rng.normal(size=(20, 3)), np.array([0.0, -1.0, 0.0]), np.array([1e-300, 1.0, -3.0])]:
        eig = np.linalg.eigvalsh(sum(wk * m for wk, m in zip(w, residual)))
        a, b = _enclosure(w, lo, hi)
        assert a <= eig[0] and eig[-1] <= b


def spinflux_core_bounds(op: Hamiltonian) -> tuple[float, float]:
    import _spinflux

    bounds: tuple[float, float] = _spinflux._spectral_bounds(op._core_hamiltonian(), 1)
    return bounds


def test_parts_that_cancel_are_planned_one_by_one() -> None:
    # The parts' norms add up to far more than the propagator takes, but every
    # sum is zero: each exponential is planned on its own and the state stays.
    huge = Hamiltonian([("ZZ", 1e300), ("XI", 1.0)])
    Ht = TimeDependentHamiltonian([(huge, 1.0), (Hamiltonian([("ZZ", -1e300), ("XI", -1.0)]), 1.0)])
    psi = np.array([0.6, 0.0, 0.8j, 0.0])
    out = spinflux.evolve(Ht, psi, 1.0, max_step=0.25, threads=THREADS)
    np.testing.assert_array_equal(out, psi)


def test_observed_order_is_four(rng: np.random.Generator) -> None:
    n = 4
    bonds, field = ramp_parts(n)
    coeffs: list[Callable[[float], float]] = [lambda t: 1.0, lambda t: 2.0 - t]
    Ht = TimeDependentHamiltonian(list(zip([bonds, field], coeffs)))
    psi = random_state(rng, n)
    T = 2.0
    exact = solve([dense(bonds.terms), dense(field.terms)], coeffs, psi, np.array([T]))[0]
    errors = [
        float(np.linalg.norm(spinflux.evolve(Ht, psi, T, max_step=h, rtol=1e-13) - exact))
        for h in (0.2, 0.1, 0.05)
    ]
    ratios = [errors[0] / errors[1], errors[1] / errors[2]]
    assert all(12.0 < r < 20.0 for r in ratios), (errors, ratios)


def test_steps_are_equal_and_at_most_max_step(monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[float] = []
    original = spinflux._evolve._PROPAGATORS["krylov"]

    def counting(core: Any, state: np.ndarray, theta: float, rtol: float, threads: int) -> Any:
        calls.append(theta)
        return original(core, state, theta, rtol, threads)

    monkeypatch.setitem(spinflux._evolve._PROPAGATORS, "krylov", counting)
    bonds, field = ramp_parts(3)
    Ht = TimeDependentHamiltonian([(bonds, 1.0), (field, lambda t: t)])
    spinflux.evolve(
        Ht, spinflux.product_state("+++"), [0.25, 1.0, 1.0, 0.0], max_step=0.3, method="krylov"
    )
    # 1 step of 0.25, 3 of 0.25, none, 4 of -0.25; two exponentials each.
    np.testing.assert_allclose(calls, [0.25] * 8 + [-0.25] * 8, rtol=1e-15)


def test_coefficients_and_at(rng: np.random.Generator) -> None:
    a = Hamiltonian(random_terms(rng, 3, 4))
    b = Hamiltonian(random_terms(rng, 3, 3))
    Ht = TimeDependentHamiltonian([(a, lambda t: np.float64(t**2)), (b, -2)])
    assert Ht.coefficients(3.0) == (9.0, -2.0)
    assert (Ht.num_qubits, Ht.dimension, len(Ht)) == (3, 8, 2)
    expected = 9.0 * dense(a.terms) - 2.0 * dense(b.terms)
    np.testing.assert_allclose(Ht.at(3.0).to_matrix(), expected, atol=1e-13)
    assert Ht.is_hermitian()
    assert not TimeDependentHamiltonian([(Hamiltonian([("XY", 1j)]), 1.0)]).is_hermitian()


# -- bad arguments ----------------------------------------------------------------------------

_A = Hamiltonian([("XZ", 1.0)])


@pytest.mark.parametrize(
    ("parts", "error", "match"),
    [
        ([], ValueError, "at least one part"),
        (_A, TypeError, "sequence of .* pairs, not Hamiltonian"),
        (3, TypeError, "not int"),
        ([_A], TypeError, r"part 0 must be a \(Hamiltonian, coefficient\) pair"),
        ([(_A, 1.0, 2.0)], TypeError, "pair"),
        ([("XZ", 1.0)], TypeError, "part 0 must start with a spinflux.Hamiltonian"),
        ([(_A, "1")], TypeError, "part 0's coefficient must be a number, not str"),
        ([(_A, True)], TypeError, "must be a number, not bool"),
        ([(_A, complex(1, math.inf))], ValueError, "part 0's coefficient is not finite"),
        ([(_A, math.nan)], ValueError, "part 0's coefficient is not finite"),
        (
            [(_A, 1.0), (Hamiltonian([("X", 1.0)]), 1.0)],
            ValueError,
            "part 1 acts on 1, part 0 on 2",
        ),
    ],
)
def test_construction_errors(parts: Any, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        TimeDependentHamiltonian(parts)


_DRIVEN = TimeDependentHamiltonian([(_A, lambda t: 1.0 + t), (Hamiltonian([("ZZ", 0.5)]), 1.0)])


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"max_step": None}, TypeError, "needs max_step"),
        ({"max_step": 0.0}, ValueError, "max_step must be positive and finite, got 0.0"),
        ({"max_step": -0.1}, ValueError, "positive"),
        ({"max_step": math.inf}, ValueError, "finite"),
        ({"max_step": math.nan}, ValueError, "finite"),
        ({"max_step": "0.1"}, TypeError, "max_step must be a real number, not str"),
        ({"max_step": 5e-324, "t": 1e300}, ValueError, "too small"),
        (
            {"hamiltonian": TimeDependentHamiltonian([(_A, lambda t: 1j)]), "method": "krylov"},
            ValueError,
            r"method='krylov' needs real coefficients .* part 0's coefficient at t = 0\.\d+ is 1j",
        ),
        (
            {"hamiltonian": TimeDependentHamiltonian([(_A, 0.5j)]), "method": "chebyshev"},
            ValueError,
            "method='chebyshev' needs real coefficients",
        ),
        (
            {"hamiltonian": TimeDependentHamiltonian([(_A, lambda t: math.nan if t > 0.9 else 1)])},
            ValueError,
            "at t = 0.9.* is not finite",
        ),
        (
            {"hamiltonian": TimeDependentHamiltonian([(_A, lambda t: "x")])},
            TypeError,
            "not str",
        ),
        (
            {"hamiltonian": TimeDependentHamiltonian([(1e308 * _A, lambda t: 1e10)])},
            ValueError,
            r"cannot be combined for the step from t = 0.0 .*: the coefficient of '\w+', "
            r"part 0 \(1e\+308 \* 5\d+\.\d+\), is inf",
        ),
        (
            {
                "hamiltonian": TimeDependentHamiltonian([(Hamiltonian([("XY", 1j)]), 1.0)]),
                "method": "krylov",
            },
            ValueError,
            "krylov.*Hermitian",
        ),
        ({"hamiltonian": _A}, ValueError, "max_step is for a TimeDependentHamiltonian"),
    ],
)
def test_evolve_rejects_bad_input_before_any_work(
    no_work: None, kwargs: dict[str, object], error: type, match: str
) -> None:
    arguments: dict[str, object] = {
        "hamiltonian": _DRIVEN,
        "psi": np.array([1, 0, 0, 0], dtype=complex),
        "t": [0.5, 1.0],
        "max_step": 0.1,
        **kwargs,
    }
    with pytest.raises(error, match=match):
        spinflux.evolve(**arguments)  # type: ignore[call-overload]


@pytest.mark.parametrize("method", ["auto", "taylor"])
def test_complex_coefficients_follow_the_ode(rng: np.random.Generator, method: str) -> None:
    # A decaying, rotating drive: H(t) is not Hermitian, and the norm is not kept.
    bonds, field = ramp_parts(3)
    coeffs = [lambda t: 1.0, lambda t: (0.8 - 0.3j) * math.cos(t) - 0.2j]
    Ht = TimeDependentHamiltonian([(bonds, coeffs[0]), (field, coeffs[1])])
    assert Ht.coefficients(0.0) == (1.0, 0.8 - 0.5j)
    psi = random_state(rng, 3)
    times = np.array([0.4, 1.0, 1.5])
    got = spinflux.evolve(Ht, psi, times, method=method, max_step=0.02, rtol=1e-12, threads=THREADS)
    want = solve([dense(bonds.terms), dense(field.terms)], coeffs, psi, times)
    np.testing.assert_allclose(got.state, want[-1], atol=1e-8)
    assert abs(np.linalg.norm(got.state) - 1.0) > 1e-3


def test_coefficients_rejects_a_bad_time() -> None:
    with pytest.raises(TypeError, match="t must be a real number"):
        _DRIVEN.coefficients("0")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="t must be finite"):
        _DRIVEN.at(math.inf)


# -- a saved driven run ------------------------------------------------------------------------


def pulsed(amplitude: float) -> TimeDependentHamiltonian:
    """An Ising ring kicked by a transverse field on (1.05, 1.2) only: a pulse that falls
    between quarter points of the grid below."""
    n = 6
    bonds = spinflux.ising_chain(n, h=0.0, periodic=True)
    field = spinflux.ising_chain(n, j=0.0, periodic=True)
    return TimeDependentHamiltonian(
        [(bonds, 1.0), (field, lambda t: amplitude if 1.05 < t < 1.2 else 0.0)]
    )


PULSE_TIMES = np.linspace(0.0, 4.0, 5)


def pulse_run(path: Any, amplitude: float, stop_after: int | None = None, **kwargs: Any) -> Any:
    """evolve of the pulsed ring saved to path; stopped as Ctrl-C would stop it once
    stop_after records are on disk."""
    with stopping_at(stop_after):
        return spinflux.evolve(
            pulsed(amplitude),
            spinflux.product_state("0" * 6),
            PULSE_TIMES,
            max_step=0.05,
            save=path,
            threads=THREADS,
            **kwargs,
        )


def test_resume_sees_every_coefficient_the_steps_used(tmp_path: Any) -> None:
    """Stopped after the pulse, resumed with a stronger one: refused, and the file kept; the
    same pulse resumes to the bits of a run without a break, and both follow the exact
    pulse."""
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "run.h5"
    with pytest.raises(KeyboardInterrupt):
        pulse_run(path, 1.0, stop_after=3)
    before = path.read_bytes()
    with pytest.raises(ValueError, match=f"cannot resume {path}: .*other coefficient functions"):
        pulse_run(path, 3.0, resume=True)
    assert path.read_bytes() == before
    resumed = pulse_run(path, 1.0, resume=True)
    whole = pulse_run(tmp_path / "whole.h5", 1.0)
    for name in ("state", "overlaps"):
        assert np.array_equal(getattr(resumed, name), getattr(whole, name)), name
    with h5py.File(path, "r") as f, h5py.File(tmp_path / "whole.h5", "r") as g:
        assert f.attrs["node_coefficients_sha256"] == g.attrs["node_coefficients_sha256"]
    # The oracle: psi is an eigenstate of the bonds, so only the pulse, 0.15 long, moves it.
    bonds, field = (dense(list(op.terms)) for op, _ in pulsed(1.0).parts)
    psi = spinflux.product_state("0" * 6)
    for amplitude, run in [(1.0, resumed), (3.0, pulse_run(tmp_path / "strong.h5", 3.0))]:
        kicked = scipy.linalg.expm(-0.15j * (bonds + amplitude * field)) @ psi
        exact = [1.0, 1.0] + [abs(np.vdot(psi, kicked)) ** 2] * 3
        np.testing.assert_allclose(run.loschmidt_echo, exact, atol=1e-7)


def test_a_file_that_kept_few_coefficient_values_is_not_resumed(tmp_path: Any) -> None:
    """A run saved with its coefficients' digest at four times per interval (as files written
    before every node was kept): nothing shows this call's H(t) to be the same."""
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "run.h5"
    with pytest.raises(KeyboardInterrupt):
        pulse_run(path, 1.0, stop_after=3)
    with h5py.File(path, "r+") as f:
        f.attrs["coefficients_sha256"] = "0" * 64
        for newer in ("node_coefficients_sha256", "attributes_sha256", "run_attributes"):
            del f.attrs[newer]
    assert spinflux.load(path, partial=True).times.tolist() == [0.0, 1.0, 2.0]
    with pytest.raises(ValueError, match=f"cannot resume {path}: .*four times per output"):
        pulse_run(path, 1.0, resume=True)
