"""The Chebyshev propagator's own parts: Bessel values, spectral bounds, step plan, accuracy."""

import functools

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.special

import _spinflux as sf

from dense_oracle import dense, random_state, random_terms, sparse

pmp = pytest.mark.parametrize
U = 2.0**-53


def ham(terms):
    return sf._Hamiltonian([sf._PauliWord(c, s) for s, c in terms])


def residual(terms):
    return [(s, c) for s, c in terms if set(s) != {"I"}]


def xxz(n, delta):
    terms = []
    for k in range(n - 1):
        for letter, c in (("X", 1.0), ("Y", 1.0), ("Z", delta)):
            s = ["I"] * n
            s[k] = s[k + 1] = letter
            terms.append(("".join(s), c))
    return terms


@pmp("x", [0.0, 5e-324, 1e-200, 3e-9, 1e-8, 0.5, 7.25, 50.0, 333.3, 1000.0])
def test_bessel_values_against_scipy(x):
    count = int(x + 10 * np.cbrt(x) + 40)
    got = np.array(sf._bessel_j(x, count))
    ref = scipy.special.jv(np.arange(count), x)
    # SciPy's own values are good to about 2e-14 here; these to a few u.
    np.testing.assert_allclose(got, ref, rtol=0, atol=5e-14)
    if 0.0 < x < 1e-8:
        # Below SciPy's resolution: J_1(x) = x/2 to far below u.
        assert got[1] == pytest.approx(x / 2, rel=1e-15, abs=0.0)
    assert got[0] ** 2 + 2 * np.sum(got[1:] ** 2) == pytest.approx(1.0, abs=1e-13)


@pmp("x", [-1.0, float("inf"), float("nan")])
def test_bessel_refuses_bad_argument(x):
    with pytest.raises(ValueError, match="Bessel argument must be finite and not negative"):
        sf._bessel_j(x, 5)


def bound_cases():
    rng = np.random.default_rng(5)
    cases = [random_terms(rng, n, 3 * n + 2, identity=0.3) for n in (1, 2, 4, 6, 8, 10)]
    # Shared x masks (XX with YY), repeated and cancelling labels, diagonal only.
    cases.append(xxz(8, 0.5))
    cases.append([("XXI", 1.0), ("YYI", -1.0), ("XXI", 0.7), ("ZIZ", 0.4), ("ZIZ", -0.4)])
    cases.append([("ZII", 1.0), ("IZI", 1.0), ("IIZ", 1.0)])
    cases.append([("XYZ", 2.0), ("XYZ", -2.0), ("III", 0.1)])
    return cases


@pmp("terms", bound_cases())
def test_spectral_bounds_enclose_eigenvalues_and_beat_the_norm(terms):
    lo, hi = sf._spectral_bounds(ham(terms), 3)
    norm = sum(abs(c) for _, c in residual(terms))
    eig = np.linalg.eigvalsh(sparse(residual(terms) or [(terms[0][0], 0.0)]).toarray())
    assert lo <= eig[0] and eig[-1] <= hi
    assert -norm * (1 + 1e-12) <= lo <= hi <= norm * (1 + 1e-12)


def shared_mask_terms(rng, n, count):
    """Words on few x masks with z bits in and above every tile, complex coefficients."""
    masks = ["".join(rng.choice(list("IX"), n)) for _ in range(4)] + ["I" * n]
    terms = []
    for _ in range(count):
        x = masks[rng.integers(len(masks))]
        label = "".join(
            ("Y" if rng.random() < 0.5 else "X") if a == "X" else rng.choice(list("IZ")) for a in x
        )
        terms.append((label, complex(rng.normal(), rng.normal() * (rng.random() < 0.5))))
    return terms


def gershgorin(terms):
    A = dense(terms)
    off = np.abs(A).sum(axis=1) - np.abs(np.diag(A))
    d = np.diag(A).real
    return (d - off).min(), (d + off).max()


@pmp(
    "n, count, seed",
    [(1, 4, 1), (2, 9, 2), (3, 30, 3), (7, 60, 4), (12, 80, 5), (12, 200, 6)],
)
def test_spectral_bounds_are_the_gershgorin_interval(n, count, seed):
    # Rows differ within a step, within a tile and between tiles (n = 12 has
    # four tiles): the bounds are the dense matrix's Gershgorin interval.
    terms = [
        t for t in shared_mask_terms(np.random.default_rng(seed), n, count) if set(t[0]) != {"I"}
    ]
    lo, hi = sf._spectral_bounds(ham(terms), 3)
    g_lo, g_hi = gershgorin(terms)
    scale = sum(abs(c) for _, c in terms)
    assert lo <= g_lo and g_hi <= hi
    assert (lo, hi) == pytest.approx((g_lo, g_hi), abs=1e-12 * scale)


def test_assumed_spectral_bounds_are_taken_until_computed():
    terms = xxz(6, 0.5)
    h = ham(terms)
    h._assume_spectral_bounds(-3.0, 2.0)
    assert sf._spectral_bounds(h, 1) == (-3.0, 2.0)
    h._assume_spectral_bounds(-1.0, 1.0)  # taken already: kept
    assert sf._spectral_bounds(h, 1) == (-3.0, 2.0)
    computed = ham(terms)
    bounds = sf._spectral_bounds(computed, 1)
    computed._assume_spectral_bounds(-100.0, 100.0)
    assert sf._spectral_bounds(computed, 1) == bounds


@pmp("lo, hi", [(1.0, -1.0), (float("nan"), 1.0), (0.0, float("inf")), (-float("inf"), 0.0)])
def test_assumed_spectral_bounds_must_be_an_interval(lo, hi):
    with pytest.raises(ValueError, match="spectral bounds must be finite with lo <= hi"):
        ham(xxz(3, 0.5))._assume_spectral_bounds(lo, hi)


def test_spectral_bounds_tighter_than_the_norm_for_a_heisenberg_chain():
    terms = xxz(10, 1.0)
    lo, hi = sf._spectral_bounds(ham(terms))
    norm = sum(abs(c) for _, c in terms)
    # Rows with all spins aligned reach +9, alternating ones -9 - 18: [-27, 9].
    assert (lo, hi) == pytest.approx((-27.0, 9.0), abs=1e-12)
    assert 2 * norm / (hi - lo) == pytest.approx(1.5)


# Hermitian sums with identity parts; theta from -50 to 1000.
ACCURACY = [(1, 3, -50.0), (3, 7, 1000.0), (5, 14, -3.7), (7, 20, 200.0), (9, 25, 41.0)]


@functools.cache
def accuracy_case(n, count, theta):
    rng = np.random.default_rng(n)
    terms = random_terms(rng, n, count, identity=0.6)
    psi = random_state(rng, n)
    return terms, psi, sl.expm(-1j * theta * dense(terms)) @ psi


@pmp("n, count, theta", ACCURACY)
@pmp("rtol", [1e-4, 1e-8, 1e-13])
def test_matches_dense_expm_within_rtol_plus_rounding(n, count, theta, rtol):
    terms, psi, exact = accuracy_case(n, count, theta)
    lo, hi = sf._spectral_bounds(ham(terms))
    R = abs(theta) * (hi - lo) / 2
    out = sf._evolve_chebyshev(ham(terms), psi, theta, rtol, 2)
    assert np.linalg.norm(out - exact) <= rtol + 10 * U * R


def chebyshev_plan(h, theta, rtol):
    """(terms, substeps, products) of the Chebyshev propagator's step plan."""
    plan = sf._step_plan(h, theta, rtol, "chebyshev")
    return plan["terms"], plan["substeps"], plan["products"]


def test_plan_follows_the_bessel_tail():
    terms = xxz(8, 0.5)
    lo, hi = sf._spectral_bounds(ham(terms))
    for theta, rtol in [(2.0, 1e-8), (-2.0, 1e-8), (30.0, 1e-12), (0.01, 1e-6)]:
        terms_k, substeps, products = chebyshev_plan(ham(terms), theta, rtol)
        assert (substeps, products) == (1, terms_k - 1)
        R = abs(theta) * (hi - lo) / 2
        tail = 2 * np.abs(scipy.special.jv(np.arange(terms_k - 1, terms_k + 200), R))
        assert tail[1:].sum() <= rtol / 2 < tail.sum()


@pmp(
    "terms, theta, plan",
    [
        ([("XZ", 1.0)], 0.0, (0, 0, 0)),
        ([("XZ", 1.0)], -0.0, (0, 0, 0)),
        ([("II", 0.5 + 1j)], 3.0, (0, 0, 0)),
        ([("XZ", 0.0), ("II", 1.0)], 3.0, (0, 0, 0)),
        ([("XZ", 1.0)], float("nan"), (1, 1, 0)),
    ],
)
def test_plan_without_products(terms, theta, plan):
    assert chebyshev_plan(ham(terms), theta, 1e-8) == plan


@pmp(
    "terms, theta, rtol, match",
    [
        ([("XZ", 1.0)], 1.0, 0.0, r"rtol must be in \(0, 1\)"),
        ([("XZ", 1.0 + 0.1j)], 1.0, 1e-8, r"Hermitian.*Taylor propagator"),
        ([("XZ", 1.0)], float("inf"), 1e-8, "too large"),
        ([("XZ", 1e300), ("ZX", 1e300)], 1e10, 1e-8, "too large"),
    ],
)
def test_plan_refuses(terms, theta, rtol, match):
    with pytest.raises(ValueError, match=match):
        chebyshev_plan(ham(terms), theta, rtol)


def test_fewer_products_than_taylor_would_take():
    # Ising chain, |theta| sum|coeff| = 50: the series needs about R + 6.7 R^(1/3).
    n = 12
    terms = [("I" * k + "ZZ" + "I" * (n - k - 2), -1.0) for k in range(n - 1)]
    terms += [("I" * k + "X" + "I" * (n - k - 1), -1.0) for k in range(n)]
    theta = 50.0 / sum(abs(c) for _, c in terms)
    _, _, products = chebyshev_plan(ham(terms), theta, 1e-8)
    assert products <= 50 + 6.7 * 50 ** (1 / 3) + 10
