"""Accuracy over long times, scale invariance, extreme amplitudes and the
checks made before any work, against SciPy's dense expm."""

import functools
import math
import re

import numpy as np
import pytest
import scipy.linalg as sl

import _spinflux as sf
import spinflux
from spinflux import _evolve

from dense_oracle import dense, random_state, random_terms, random_vector

pmp = pytest.mark.parametrize
U = 2.0**-53
PROPAGATORS = {"taylor": sf._evolve_higham, "krylov": sf._evolve_krylov}
by_name = pmp("name", list(PROPAGATORS))


def ham(terms):
    return sf._Hamiltonian([sf._PauliWord(c, s) for s, c in terms])


@functools.cache
def exact(n, theta):
    """exp(-i theta H) psi for the test's H and psi on n qubits (dense expm)."""
    return sl.expm(-1j * theta * dense(hermitian_terms(n))) @ start_state(n)


def start_state(n):
    return random_state(np.random.default_rng(n), n)


def hermitian_terms(n, seed=3):
    """A Hermitian n-qubit Pauli sum of norm bound about 1 with an identity part."""
    rng = np.random.default_rng(seed + n)
    terms = random_terms(rng, n, 2 * n + 2)
    bound = sum(abs(c) for s, c in terms if set(s) != {"I"}) or 1.0
    return [(s, c / bound) for s, c in terms] + [("I" * n, 0.3)]


def norm_bound(terms):
    return sum(abs(c) for s, c in terms if set(s) != {"I"})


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
    got = PROPAGATORS[name](ham([("X" + "I" * (n - 1), 1.0)]), psi, theta, rtol, 1)
    assert relative_error(got, want) <= rtol + 10 * U * theta


@by_name
@pmp("n", [2, 7])
@pmp("s", [1e-14, 1e-8, 1.0, 1e8, 1e14])
def test_scaling_h_by_s_and_theta_by_one_over_s(name, n, s):
    terms = hermitian_terms(n)
    theta, rtol = 2.7, 1e-10
    scaled = ham([(label, c * s) for label, c in terms])
    got = PROPAGATORS[name](scaled, start_state(n), theta / s, rtol, 1)
    want = exact(n, theta)
    assert relative_error(got, want) <= rtol + 10 * U * theta * norm_bound(terms)


@by_name
@pmp("n", [1, 7])
@pmp("scale", [1e300, 1e160, 1e-160])
def test_extreme_amplitudes_scale_the_result(name, n, scale):
    terms = hermitian_terms(n)
    psi = random_state(np.random.default_rng(4), n)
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
    tiny = times_power_of_two(random_state(np.random.default_rng(6), n), -1030)
    unit = PROPAGATORS[name](ham(terms), times_power_of_two(tiny, 1030), math.pi / 2, 1e-10, 1)
    got = PROPAGATORS[name](ham(terms), tiny, math.pi / 2, 1e-10, 1)
    error = np.linalg.norm(times_power_of_two(got, 1030) - unit)
    assert error <= 1e-10 * np.linalg.norm(unit) + 2 * 2.0**-44 * math.sqrt(2**n)


def test_issue_reproductions():
    # exp(-i pi/2 X) |0> = -i |1>, whatever H's scale and psi's amplitude.
    e0 = np.array([1.0, 0.0], complex)
    want = np.array([0.0, -1j])
    for evolve in PROPAGATORS.values():
        got = evolve(ham([("X", 1e-14)]), e0, math.pi / 2 * 1e14, 1e-10, 1)
        assert np.abs(got - want).max() < 1e-9
        for k in (531, -531, -1054):  # 1e160, 1e-160 and a subnormal
            got = evolve(ham([("X", 1.0)]), times_power_of_two(e0, k), math.pi / 2, 1e-10, 1)
            assert np.abs(times_power_of_two(got, -k) - want).max() < 1e-9, k


@by_name
@pmp("n", [2, 7])
def test_time_grid_is_checked_before_the_first_step(monkeypatch, name, n):
    def must_not_run(*args):
        raise AssertionError("a step ran before every step was checked")

    monkeypatch.setitem(_evolve._PROPAGATORS, name, must_not_run)
    H = spinflux.Hamiltonian(hermitian_terms(n))
    psi = random_state(np.random.default_rng(1), n)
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


@pmp(("n", "method"), [(6, "dense"), (7, "dense"), (12, "series")])
def test_step_plan(n, method):
    h = ham(hermitian_terms(n))
    for name in PROPAGATORS:
        plan = sf._step_plan(h, 1e4, 1e-12, name)
        assert plan["method"] == method
        if method == "dense":
            assert (plan["dimension"], plan["substeps"], plan["products"]) == (2**n, 1, 2**n)
        else:
            size = {"taylor": "degree", "krylov": "dimension", "chebyshev": "terms"}[name]
            assert plan["products"] >= plan[size] * plan["substeps"] > 0
    assert sf._step_plan(h, 0.0, 1e-8, "taylor")["method"] == "identity"
    with pytest.raises(ValueError, match="unknown method 'lanczos'"):
        sf._step_plan(h, 1.0, 1e-8, "lanczos")


# -- a Chebyshev step of many substeps -----------------------------------------------

# H = 16 Z0 + 8 Z1 + 4 Z2 + 2 Z3 on the first four of n qubits: its eigenvalues
# are the sixteen sums +-16 +-8 +-4 +-2, and exp(-i theta H) psi is exact phases.
WEIGHTS = (16.0, 8.0, 4.0, 2.0)


def binary_z_terms(n):
    return [("I" * q + "Z" + "I" * (n - 1 - q), w) for q, w in enumerate(WEIGHTS)]


def binary_z_energies(n):
    index = np.arange(2**n)
    bits = [(index >> (n - 1 - q)) & 1 for q in range(len(WEIGHTS))]
    return sum(w * (1.0 - 2.0 * b) for w, b in zip(WEIGHTS, bits))


# theta * a with a = 30 (the spectral half-width): on 4 qubits the dense path
# takes the long steps, on 7 the series of up to a million terms runs.
@pmp("n", [4, 7])
@pmp("theta_a", [1e5, 1e6, 9e7])
@pmp("rtol", [1e-3, 1e-6, 1e-9])
def test_chebyshev_long_step_meets_rtol_against_exact_phases(n, theta_a, rtol):
    if n == 7 and theta_a > 1e6:
        pytest.skip("the series of 9e7 products is checked term by term below")
    theta = theta_a / 30.0
    h = ham(binary_z_terms(n))
    psi = random_state(np.random.default_rng(n), n)
    want = np.exp(-1j * theta * binary_z_energies(n)) * psi
    planned = sf._step_plan(h, theta, rtol, "chebyshev")["rtol"]
    assert planned == max(rtol, sf._step_plan(h, theta, rtol, "chebyshev")["rtol_floor"])
    got = sf._evolve_chebyshev(h, psi, theta, rtol, 1)
    assert relative_error(got, want) <= planned


# -- non-finite coefficients, thread counts, tiny tolerances, small spaces -------------

CORE_PROPAGATORS = {**PROPAGATORS, "chebyshev": sf._evolve_chebyshev}
every_propagator = pmp("name", list(CORE_PROPAGATORS))


@every_propagator
@pmp("n", [1, 2, 7])
@pmp(
    "coeff, theta",
    [(math.nan, 1.0), (complex(0.0, math.nan), 1.0), (1.0, math.nan), (math.nan, 1e5)],
    ids=["nan", "nan-imaginary", "nan-theta", "nan-long"],
)
def test_nan_coefficient_or_theta_gives_nan_amplitudes(name, n, coeff, theta):
    h = ham([("X" + "I" * (n - 1), coeff), ("I" * (n - 1) + "Z", 0.5)])
    psi = np.zeros(2**n, complex)
    psi[0] = 1.0
    got = CORE_PROPAGATORS[name](h, psi, theta, 1e-8, 1)
    assert np.isnan(got).all()


def _dist_calls():
    """(name, call(num_threads) -> comparable result) for the entry points on
    _spinflux_mpi's operator, on one rank (COMM_SELF)."""
    try:
        import _spinflux_mpi as dist
        from mpi4py import MPI
    except ImportError:
        return [("_spinflux_mpi", lambda t: pytest.importorskip("_spinflux_mpi"))]
    n = 15
    words = [(-1.0, "ZZ" + "I" * (n - 2)), (0.7, "X" + "I" * (n - 1)), (0.3, "I" * (n - 1) + "Z")]
    op = dist._DistributedOperator(words, MPI.COMM_SELF.py2f())
    v = random_vector(np.random.default_rng(2), op.chunk_length)
    w = random_vector(np.random.default_rng(3), op.chunk_length)
    return [
        ("_mpi_evolve_higham", lambda t: sf._evolve_higham(op, v, 0.3, 1e-8, t)),
        ("_mpi_evolve_krylov", lambda t: sf._evolve_krylov(op, v, 0.3, 1e-8, t)),
        ("_mpi_evolve_chebyshev", lambda t: sf._evolve_chebyshev(op, v, 0.3, 1e-8, t)),
        ("_mpi_apply", lambda t: sf._apply(op, v, t)),
        ("_mpi_inner", lambda t: sf._inner(v, w, t, op)),
        ("_mpi_step_plan", lambda t: sf._step_plan(op, 3.0, 1e-8, "chebyshev", t)),
    ]


def _core_calls():
    n = 15
    h = ham([("ZZ" + "I" * (n - 2), -1.0), ("X" + "I" * (n - 1), 0.7), ("I" * n, 0.2)])
    psi = random_state(np.random.default_rng(1), n)
    return [
        *((name, functools.partial(f, h, psi, 0.3, 1e-8)) for name, f in CORE_PROPAGATORS.items()),
        ("_apply", functools.partial(sf._apply, h, psi)),
        ("_spectral_bounds", lambda t: sf._spectral_bounds(ham([("XY", 0.5), ("ZZ", 1.0)]), t)),
        (
            "_step_plan",
            lambda t: sf._step_plan(ham([("XY", 0.5), ("ZZ", 1.0)]), 3.0, 1e-8, "chebyshev", t),
        ),
        ("_evolve_imaginary", lambda t: sf._evolve_imaginary(h, psi, 0.3, 1e-8, math.inf, t)),
        ("_kpm_moments", lambda t: sf._kpm_moments(h, psi, 20, t)),
        ("_inner", lambda t: sf._inner(psi, psi[::-1].copy(), t)),
    ]


@pmp("call", [pytest.param(call, id=name) for name, call in [*_core_calls(), *_dist_calls()]])
@pmp("threads", [0, -1, -3, -(2**31)])
def test_thread_count_below_one_means_one_thread(call, threads):
    def same(a, b):
        if isinstance(a, np.ndarray):
            return a.dtype == b.dtype and a.tobytes() == b.tobytes()
        if isinstance(a, (list, tuple)):
            return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
        if isinstance(a, dict):
            return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
        return a == b

    assert same(call(threads), call(1))


@every_propagator
@pmp("n", [1, 7])
@pmp("rtol", [1e-17, 1e-30, 5e-324])
def test_tolerance_below_the_rounding_floor_is_planned_as_the_floor(name, n, rtol):
    # The core's entry points take it and say what they aim for instead.
    terms, theta = hermitian_terms(n), 2.0
    plan = sf._step_plan(ham(terms), theta, rtol, name)
    assert plan["rtol"] == plan["rtol_floor"] > rtol
    assert plan["rtol_floor"] == pytest.approx(4 * math.e * U * max(1.0, theta * norm_bound(terms)))
    got = CORE_PROPAGATORS[name](ham(terms), start_state(n), theta, rtol, 1)
    assert relative_error(got, exact(n, theta)) <= plan["rtol"]


@pmp("n", [1, 4, 6])
def test_auto_takes_the_dense_path_of_a_small_space_for_long_times(n):
    H = spinflux.Hamiltonian(hermitian_terms(n))
    method = _evolve.resolve_method("auto", H)
    t = 1e5
    plan = sf._step_plan(H._core_hamiltonian(), t, 1e-8, method)
    assert (plan["method"], plan["products"]) == ("dense", 2**n)
    got = spinflux.evolve(H, start_state(n), t)
    want = sl.expm(-1j * t * H.to_matrix()) @ start_state(n)
    # expm's own rounding grows with t ||H|| as the propagators' does.
    assert relative_error(got, want) <= 1e-8 + 10 * U * t * norm_bound(hermitian_terms(n))


# -- measurements at any scale of psi ----------------------------------------------

_CHAIN = spinflux.ising_chain(8)
_X0 = spinflux.Hamiltonian([("X" + "I" * 7, 1.0)])
_Y1 = spinflux.Hamiltonian([("IY" + "I" * 6, 0.5), ("ZZ" + "I" * 6, 1j)])  # not Hermitian
_UNIT = random_state(np.random.default_rng(8), 8)


def _measurements(psi):
    """Every public measurement of psi under the Ising chain at t = 0.9, 1.8."""
    times = [0.9, 1.8]
    ops = {"H": _CHAIN, "X0": _X0, "Y1": _Y1}
    result = spinflux.evolve(_CHAIN, psi, times, observables=ops, entropies={"S": [0, 1, 2]})
    batch = spinflux.evolve(_CHAIN, np.stack([psi, _UNIT], axis=1), times, observables=ops)
    return {
        "overlaps": result.overlaps,
        "echo": result.loschmidt_echo,
        **{name: result[name] for name in [*ops, "S"]},
        "batch overlaps": batch.overlaps[:, 0],
        "batch X0": batch["X0"][:, 0],
        "expectation": np.array([_CHAIN.expectation(psi), _Y1.expectation(psi)]),
        "entropy": np.array(
            [
                spinflux.entanglement_entropy(psi, q, renyi=a)
                for q in ([0], [2, 5, 7])
                for a in (1, 0.5, 2, math.inf)
            ]
        ),
        "correlation": spinflux.correlation(_CHAIN, psi, _X0, _Y1, times),
    }


# 2^-1070 makes the amplitudes subnormal: the unit state is then the input
# scaled back exactly, with the bits the subnormal grid kept.
@pmp("scale", [1e300, 1e160, 1e-160, 1e-161, 1e-300, 2.0**-1070])
def test_measurements_of_a_scaled_state_are_those_of_the_unit_state(scale):
    psi = _UNIT * scale
    exponent = math.frexp(scale)[1]
    unit = times_power_of_two(psi, -exponent)
    want, got = _measurements(unit), _measurements(psi)
    for name, values in want.items():
        np.testing.assert_allclose(got[name], values, rtol=1e-9, atol=1e-12, err_msg=name)


@pmp("scale, match", [(1e309, "non-finite amplitude"), (1e-330, "zero vector")])
def test_a_state_that_does_not_fit_a_double_is_refused_before_any_work(no_work, scale, match):
    with np.errstate(over="ignore", under="ignore"):
        psi = _UNIT * scale
    for measure in (
        lambda: spinflux.evolve(_CHAIN, psi, 1.0, observables={"x": _X0}),
        lambda: _CHAIN.expectation(psi),
        lambda: spinflux.entanglement_entropy(psi, [0]),
        lambda: spinflux.correlation(_CHAIN, psi, _X0, _X0, [1.0]),
    ):
        with pytest.raises(ValueError, match=match):
            measure()


# -- a driven H whose combined coefficient is not finite ---------------------------

_X = spinflux.Hamiltonian([("X", 1.0)])
_Z = spinflux.Hamiltonian([("Z", 1.0)])


@pmp("method", ["auto", "chebyshev", "krylov", "taylor"])
@pmp(
    "parts, match",
    [
        # H(t) = 4 Z, but 2e308 - 2e308 is nan once the parts are combined.
        (
            [(1e308 * _X + _Z, 4.0), (1e308 * _X, -4.0)],
            r"'X', part 0 \(1e\+308 \* 2\.0\) \+ part 1 \(1e\+308 \* -2\.0\), is nan",
        ),
        (
            [(_Z, 1.0), (1e300 * _X, lambda t: 1e10 * t)],
            r"'X', part 1 \(1e\+300 \* [\d.e+]+\), is inf",
        ),
    ],
)
def test_driven_non_finite_combination_is_refused_before_any_work(no_work, method, parts, match):
    Ht = spinflux.TimeDependentHamiltonian(parts)
    with pytest.raises(
        ValueError,
        match=r"cannot be combined for the step from t = 0\.0 \(at its "
        r"nodes t = 0\.10566\d* and 0\.39433\d*\): the coefficient of " + match,
    ):
        spinflux.evolve(Ht, [1.0, 0.0], [0.5, 1.0], max_step=0.5, method=method)


# -- Renyi entropies through alpha = 1 ------------------------------------------------


def _schmidt_state(p):
    """sum_i sqrt(p_i) |i>|i> on 3 + 3 qubits: its Schmidt probabilities are p."""
    psi = np.zeros(64, complex)
    for i, q in enumerate(p):
        psi[9 * i] = math.sqrt(q)
    return psi


@pmp("alpha", [1 - 1e-14, 1 + 1e-14, 1 - 1e-9, 1 + 3e-7, 0.999, 1.0, 0.5, 2.0, 7.5, 1e-3])
@pmp("seed", [0, 1])
def test_renyi_entropy_against_high_precision(alpha, seed):
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 40
    p = np.random.default_rng(seed).random(8) ** 3
    p /= p.sum()
    q = [mpmath.mpf(x) for x in p]
    q = [x / sum(q) for x in q]
    a = mpmath.mpf(alpha)
    want = (
        -sum(x * mpmath.log(x) for x in q)
        if alpha == 1
        else (mpmath.log(sum(x**a for x in q)) / (1 - a))
    )
    got = spinflux.entanglement_entropy(_schmidt_state(p), [0, 1, 2], renyi=alpha)
    # The Schmidt probabilities come back from an SVD, to about u each.
    assert abs(got - float(want)) <= 1e-13


# -- one Hermiticity rule -------------------------------------------------------------


def _boundary_ts():
    """t around where 1e-12 of the summed moduli, 1 + 1e-15 + t, equals t: the
    moduli summed in order (1 + 1e-16 is 1) or exactly put the limit a few
    doubles apart."""
    t = 1e-12 * (1.0 + 1e-12)
    ts = [t]
    for _ in range(12):
        ts.append(np.nextafter(ts[-1], 0.0))
        ts.insert(0, np.nextafter(ts[0], 1.0))
    return ts


@pmp("t", _boundary_ts())
def test_is_hermitian_is_the_rule_the_hermitian_methods_apply(t):
    H = spinflux.Hamiltonian([("X", 1.0)] + [("Z", 1e-16)] * 10 + [("Y", 1j * t)])
    try:
        sf._step_plan(H._core_hamiltonian(), 1.0, 1e-8, "chebyshev")
        accepted = True
    except ValueError:
        accepted = False
    assert H.is_hermitian() == accepted
    # "auto" follows is_hermitian, so it never picks a method that refuses H.
    spinflux.evolve(H, [1.0, 0.0], 1.0)


@pmp(
    "terms, hermitian",
    [
        ([("XZ", 1.0), ("II", 0.5)], True),
        ([("XZ", 1.0), ("II", 0.5j)], False),  # the identity part counts for H itself
        ([("XY", 1j), ("XY", -1j)], True),
        ([("XY", 1 + 1e-13j), ("ZZ", 1.0)], True),
        ([("XY", 1 + 1e-11j), ("ZZ", 1.0)], False),
    ],
)
def test_is_hermitian_cases(terms, hermitian):
    H = spinflux.Hamiltonian(terms)
    assert H.is_hermitian() is hermitian
    driven = spinflux.TimeDependentHamiltonian([(H, 1.0), (spinflux.ising_chain(2), 0.5)])
    assert driven.is_hermitian() is hermitian


# -- rtol below the rounding floor, publicly ----------------------------------------------


@pmp("method", ["auto", "chebyshev", "krylov", "taylor"])
@pmp("rtol", [1e-15, 1e-17, 1e-30, 5e-324])
def test_public_rtol_below_the_rounding_floor_is_refused(no_work, method, rtol):
    H = spinflux.Hamiltonian(hermitian_terms(3))
    floor = 4 * math.e * U * max(1.0, 2.0 * H.norm_bound)
    want = re.escape(f"rtol={rtol!r} is below the rounding floor {floor:.3g} of this step")
    psi = start_state(3)
    with pytest.raises(ValueError, match=r"from t = 0\.0 to t = 2\.0: " + want):
        spinflux.evolve(H, psi, 2.0, method=method, rtol=rtol)
    with pytest.raises(ValueError, match=want):
        spinflux.correlation(H, psi, H, H, [2.0], method=method, rtol=rtol)
    # Each of the two exponentials of a Magnus step carries half of H.
    half = re.escape(f"rtol={rtol!r} is below the rounding floor {floor / 2:.3g} of this step")
    Ht = spinflux.TimeDependentHamiltonian([(H, 1.0)])
    with pytest.raises(ValueError, match=half):
        spinflux.evolve(Ht, psi, 2.0, max_step=2.0, method=method, rtol=rtol)


def test_public_rtol_at_the_rounding_floor_is_met():
    H = spinflux.Hamiltonian(hermitian_terms(7))
    floor = sf._step_plan(H._core_hamiltonian(), 2.0, 1e-8, "taylor")["rtol_floor"]
    for method in ("chebyshev", "krylov", "taylor"):
        got = spinflux.evolve(H, start_state(7), 2.0, method=method, rtol=floor)
        assert relative_error(got, exact(7, 2.0)) <= floor
