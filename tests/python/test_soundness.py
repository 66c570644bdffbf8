"""Accuracy over long times, scale invariance, extreme amplitudes and the
checks made before any work, against SciPy's dense expm."""

import functools
import math

import numpy as np
import pytest
import scipy.linalg as sl

import _spinflux as sf
import spinflux
from spinflux import _checks, _evolve

from oracle import dense_matrix, random_state, random_terms

pmp = pytest.mark.parametrize
U = 2.0**-53
PROPAGATORS = {"taylor": sf._evolve_higham, "krylov": sf._evolve_krylov}
by_name = pmp("name", list(PROPAGATORS))


def ham(terms):
    return sf._Hamiltonian([sf._PauliWord(c, s) for c, s in terms])


@functools.cache
def exact(n, theta):
    """exp(-i theta H) psi for the test's H and psi on n qubits (dense expm)."""
    return sl.expm(-1j * theta * dense_matrix(hermitian_terms(n))) @ start_state(n)


def start_state(n):
    return random_state(np.random.default_rng(n), 2**n)


def hermitian_terms(n, seed=3):
    """A Hermitian n-qubit Pauli sum of norm bound about 1 with an identity part."""
    rng = np.random.default_rng(seed + n)
    terms = random_terms(rng, n, 2 * n + 2)
    bound = sum(abs(c) for c, s in terms if set(s) != {"I"}) or 1.0
    return [(c / bound, s) for c, s in terms] + [(0.3, "I" * n)]


def norm_bound(terms):
    return sum(abs(c) for c, s in terms if set(s) != {"I"})


def times_power_of_two(v, k):
    """v * 2^k, exact, also where 2^k itself is not a double."""
    return np.ldexp(v.real, k) + 1j * np.ldexp(v.imag, k)


def relative_error(got, want):
    return np.linalg.norm(got - want) / np.linalg.norm(want)


# n <= 6 takes the dense path, n = 7 the series of each propagator.
@by_name
@pmp("n", [1, 2, 3, 6, 7])
@pmp("theta", [10.0, -300.0, 1000.0])
@pmp("rtol", [1e-8, 1e-10, 1e-13])
def test_long_times_meet_rtol_plus_rounding_floor(name, n, theta, rtol):
    terms = hermitian_terms(n)
    got = PROPAGATORS[name](ham(terms), start_state(n), theta, rtol, 1)
    want = exact(n, theta)
    floor = 10 * U * abs(theta) * norm_bound(terms)
    assert relative_error(got, want) <= rtol + floor


@by_name
@pmp("rtol", [1e-10, 1e-13])
def test_long_time_series_rounding(name, rtol):
    # exp(-i theta X_0) psi = cos(theta) psi - i sin(theta) X_0 psi exactly. On 7
    # qubits the series runs; many substeps of large Taylor terms would lose
    # digits to cancellation beyond rtol.
    n, theta = 7, 1000.0
    psi = start_state(n)
    flipped = psi.reshape(2, -1)[::-1].ravel()
    want = math.cos(theta) * psi - 1j * math.sin(theta) * flipped
    got = PROPAGATORS[name](ham([(1.0, "X" + "I" * (n - 1))]), psi, theta, rtol, 1)
    assert relative_error(got, want) <= rtol + 10 * U * theta


@by_name
@pmp("n", [2, 7])
@pmp("s", [1e-14, 1e-8, 1.0, 1e8, 1e14])
def test_scaling_h_by_s_and_theta_by_one_over_s(name, n, s):
    terms = hermitian_terms(n)
    theta, rtol = 2.7, 1e-10
    scaled = ham([(c * s, label) for c, label in terms])
    got = PROPAGATORS[name](scaled, start_state(n), theta / s, rtol, 1)
    want = exact(n, theta)
    assert relative_error(got, want) <= rtol + 10 * U * theta * norm_bound(terms)


@by_name
@pmp("n", [1, 7])
@pmp("scale", [1e300, 1e160, 1e-160])
def test_extreme_amplitudes_scale_the_result(name, n, scale):
    terms = hermitian_terms(n)
    psi = random_state(np.random.default_rng(4), 2**n)
    rtol = 1e-10
    unit = PROPAGATORS[name](ham(terms), psi, math.pi / 2, rtol, 1)
    got = PROPAGATORS[name](ham(terms), psi * scale, math.pi / 2, rtol, 1)
    assert np.isfinite(got).all()
    assert relative_error(got / scale, unit) <= rtol


@by_name
@pmp("n", [1, 7])
def test_subnormal_amplitudes(name, n):
    # psi * 2^-1030 is subnormal: its own low bits are gone, so the unit answer
    # is taken for the input as it is, scaled back exactly; the result can only
    # be as fine as the subnormal grid, 2^-1074 = 2^-44 in units of 2^-1030.
    terms = hermitian_terms(n)
    tiny = times_power_of_two(random_state(np.random.default_rng(6), 2**n), -1030)
    unit = PROPAGATORS[name](ham(terms), times_power_of_two(tiny, 1030), math.pi / 2, 1e-10, 1)
    got = PROPAGATORS[name](ham(terms), tiny, math.pi / 2, 1e-10, 1)
    error = np.linalg.norm(times_power_of_two(got, 1030) - unit)
    assert error <= 1e-10 * np.linalg.norm(unit) + 2 * 2.0**-44 * math.sqrt(2**n)


def test_issue_reproductions():
    # exp(-i pi/2 X) |0> = -i |1>, whatever H's scale and psi's amplitude.
    e0 = np.array([1.0, 0.0], complex)
    want = np.array([0.0, -1j])
    for evolve in PROPAGATORS.values():
        got = evolve(ham([(1e-14, "X")]), e0, math.pi / 2 * 1e14, 1e-10, 1)
        assert np.abs(got - want).max() < 1e-9
        for k in (531, -531, -1054):  # 1e160, 1e-160 and a subnormal
            got = evolve(ham([(1.0, "X")]), times_power_of_two(e0, k), math.pi / 2, 1e-10, 1)
            assert np.abs(times_power_of_two(got, -k) - want).max() < 1e-9, k


@by_name
@pmp("n", [2, 7])
def test_time_grid_is_checked_before_the_first_step(monkeypatch, name, n):
    def must_not_run(*args):
        raise AssertionError("a step ran before every step was checked")

    monkeypatch.setitem(_evolve._PROPAGATORS, name, must_not_run)
    H = spinflux.Hamiltonian([(s, c) for c, s in hermitian_terms(n)])
    psi = random_state(np.random.default_rng(1), 2**n)
    with pytest.raises(ValueError, match=r"from t = 0.5 to t = 1e\+300: the norm bound"):
        spinflux.evolve(H, psi, [0.5, 1e300], method=name)
    with pytest.raises(ValueError, match=r"rtol must be in \(0, 1\), got 2"):
        spinflux.evolve(H, psi, [0.0, 0.0], method=name, rtol=2.0)


def test_krylov_takes_a_complex_identity_coefficient():
    # The identity part is a scalar exp(-i t c_id): a decay for Im c_id < 0.
    H = spinflux.Hamiltonian([("XZ", 1.0), ("ZI", 0.4), ("II", 0.2 - 0.1j)])
    psi = spinflux.product_state("+0")
    want = sl.expm(-1j * 1.5 * H.to_matrix()) @ psi
    got = spinflux.evolve(H, psi, 1.5, method="krylov", rtol=1e-10)
    assert np.linalg.norm(got - want) <= 1e-10


@pmp(("n", "method"), [(6, "dense"), (7, "series")])
def test_step_plan(n, method):
    h = ham(hermitian_terms(n))
    for name in PROPAGATORS:
        plan = sf._step_plan(h, 1e4, 1e-12, name)
        assert plan["method"] == method
        if method == "dense":
            assert (plan["degree"], plan["substeps"], plan["products"]) == (2**n, 1, 2**n)
        else:
            assert plan["products"] >= plan["degree"] * plan["substeps"] > 0
    assert sf._step_plan(h, 0.0, 1e-8, "taylor")["method"] == "identity"
    with pytest.raises(ValueError, match="unknown method 'lanczos'"):
        sf._step_plan(h, 1.0, 1e-8, "lanczos")


def test_threads_none_follows_omp_num_threads_and_minus_one_every_core(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "3,2")
    assert _checks.resolve_threads(None) == 3
    monkeypatch.delenv("OMP_NUM_THREADS")
    assert _checks.resolve_threads(None) == _checks.available_cores()
    assert _checks.resolve_threads(-1) == _checks.available_cores()
    assert _checks.resolve_threads(5) == 5
