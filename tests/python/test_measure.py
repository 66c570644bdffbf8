"""Entanglement entropies and two-time correlations against dense references."""

from __future__ import annotations

import itertools
import math
from typing import Any, Literal

import numpy as np
import pytest
import scipy.linalg

import spinflux
from spinflux import Hamiltonian, TimeDependentHamiltonian

from dense_oracle import THREADS, dense, evolved, random_state, random_terms

SEED = 20261218
LN2 = math.log(2.0)
Method = Literal["krylov", "taylor"]


@pytest.fixture
def rng() -> np.random.Generator:
    return np.random.default_rng(SEED)


def reduced_density_matrix(psi: np.ndarray, qubits: list[int]) -> np.ndarray:
    """Tr_rest |psi><psi| / <psi|psi> from the full 2**n x 2**n density matrix."""
    n = psi.size.bit_length() - 1
    rho = np.outer(psi, psi.conj()) / np.vdot(psi, psi).real
    tensor = rho.reshape((2,) * (2 * n))
    # Row index letters a.., column letters A..; a traced qubit shares its letter.
    rows = [chr(97 + q) for q in range(n)]
    cols = [chr(65 + q) if q in qubits else chr(97 + q) for q in range(n)]
    kept = "".join(chr(97 + q) for q in qubits) + "".join(chr(65 + q) for q in qubits)
    reduced: np.ndarray = np.einsum(f"{''.join(rows)}{''.join(cols)}->{kept}", tensor)
    dim = 2 ** len(qubits)
    return reduced.reshape(dim, dim)


def dense_entropy(psi: np.ndarray, qubits: list[int], alpha: float) -> float:
    p = np.linalg.eigvalsh(reduced_density_matrix(psi, qubits))
    # Rank-deficient reductions give eigenvalues of rounding size, which the
    # small orders (renyi < 1) would weigh as sqrt(1e-17) each.
    p = p[p > 1e-14]
    if alpha == 1.0:
        return float(-np.sum(p * np.log(p)))
    if math.isinf(alpha):
        return float(-np.log(np.max(p)))
    return float(np.log(np.sum(p**alpha)) / (1.0 - alpha))


def ghz(n: int) -> np.ndarray:
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = psi[-1] = 2**-0.5
    return psi


def proper_cuts(n: int) -> list[list[int]]:
    return [list(c) for r in range(1, n) for c in itertools.combinations(range(n), r)]


# -- entanglement entropy ----------------------------------------------------------------------


@pytest.mark.parametrize("renyi", [1, 2, 0.5, math.inf])
def test_product_state_has_no_entanglement(rng: np.random.Generator, renyi: float) -> None:
    factors = [random_state(rng, 1) for _ in range(4)]
    psi = factors[0]
    for f in factors[1:]:
        psi = np.kron(psi, f)
    for cut in [[], [0, 1, 2, 3], *proper_cuts(4)]:
        assert spinflux.entanglement_entropy(psi, cut, renyi=renyi) == pytest.approx(0, abs=1e-12)


@pytest.mark.parametrize(
    ("pair", "cut", "expected"),
    [
        ((0, 1), [0], LN2),
        ((0, 1), [1], LN2),
        ((1, 3), [1], LN2),
        ((1, 3), [3, 0], LN2),
        ((1, 3), [1, 3], 0.0),
        ((1, 3), [0, 2], 0.0),
    ],
)
@pytest.mark.parametrize("renyi", [1, 2, 3.5])
def test_bell_pair(pair: tuple[int, int], cut: list[int], expected: float, renyi: float) -> None:
    # (|00> + |11>)/sqrt(2) on the qubits `pair` of 4, the others in |+>.
    n = 4
    psi = np.zeros(2**n, dtype=complex)
    for index in range(2**n):
        bits = [(index >> (n - 1 - q)) & 1 for q in range(n)]
        if bits[pair[0]] == bits[pair[1]]:
            psi[index] = 1.0
    value = spinflux.entanglement_entropy(psi, cut, renyi=renyi)
    assert value == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("n", [2, 3, 5])
def test_ghz_is_ln2_for_any_cut(n: int) -> None:
    for cut in proper_cuts(n):
        for renyi in (1, 2, math.inf):
            assert spinflux.entanglement_entropy(ghz(n), cut, renyi=renyi) == pytest.approx(LN2)


@pytest.mark.parametrize("renyi", [1, 2, 0.5, 3, math.inf])
def test_random_state_against_the_dense_reduced_state(
    rng: np.random.Generator, renyi: float
) -> None:
    n = 5
    psi = 3.0 * random_state(rng, n)  # not normalised
    for cut in [[0], [4], [0, 1], [1, 3], [4, 0, 2], [0, 1, 2, 3]]:
        expected = dense_entropy(psi, sorted(cut), renyi)
        got = spinflux.entanglement_entropy(psi, cut, renyi=renyi)
        assert got == pytest.approx(expected, rel=1e-10, abs=1e-12), cut


def test_renyi_2_is_minus_log_purity(rng: np.random.Generator) -> None:
    psi = random_state(rng, 6)
    for cut in ([0, 1, 2], [5], [1, 4]):
        rho = reduced_density_matrix(psi, cut)
        purity = np.trace(rho @ rho).real
        assert spinflux.entanglement_entropy(psi, cut, renyi=2) == pytest.approx(-math.log(purity))


# -- Renyi entropies of large order ------------------------------------------------------------


def gram_probabilities(psi: np.ndarray, qubits: list[int]) -> np.ndarray:
    """The Schmidt probabilities as the eigenvalues of the reduced state M M^dagger."""
    n = psi.size.bit_length() - 1
    rest = [q for q in range(n) if q not in qubits]
    m = psi.reshape((2,) * n).transpose([*qubits, *rest]).reshape(2 ** len(qubits), -1)
    p = np.linalg.eigvalsh(m @ m.conj().T).real
    return p[p > 0.0] / np.sum(p[p > 0.0])


def high_precision_renyi(p: np.ndarray, alpha: float) -> float:
    mpmath = pytest.importorskip("mpmath")
    with mpmath.workdps(50):
        q = [mpmath.mpf(float(x)) for x in p]
        total = mpmath.fsum(q)
        q = [x / total for x in q]
        if math.isinf(alpha):
            return float(-mpmath.log(max(q)))
        a = mpmath.mpf(alpha)
        return float(mpmath.log(mpmath.fsum(x**a for x in q)) / (1 - a))


_SIXTEEN = 16
_HALF = list(range(_SIXTEEN // 2))
_SCATTERED = [1, 3, 4, 6, 9, 11, 12, 14]


@pytest.fixture(scope="module")
def large_order_cases() -> dict[str, tuple[np.ndarray, list[int], Any, np.ndarray]]:
    """name -> (psi, cut, sector, full-space psi) for states whose p**alpha underflow."""
    rng = np.random.default_rng(SEED)
    maximal = np.zeros(2**_SIXTEEN, dtype=complex)  # sum_i |i>|i>: p = 1/256 each
    maximal[np.arange(256) * 257] = 1.0
    sector = spinflux.Sector(_SIXTEEN, ones=8)
    in_sector = rng.normal(size=sector.dimension) + 1j * rng.normal(size=sector.dimension)
    full = 2.0 * random_state(rng, _SIXTEEN)
    return {
        "bell": (_BELL, [0], None, _BELL),
        "maximal 8|8": (maximal, _HALF, None, maximal),
        "random 8|8": (full, _HALF, None, full),
        "random scattered cut": (full, _SCATTERED, None, full),
        "sector 8|8": (in_sector, _HALF, sector, sector.embed(in_sector)),
        "sector scattered cut": (in_sector, _SCATTERED, sector, sector.embed(in_sector)),
    }


_EXACT = {"bell": LN2, "maximal 8|8": 8 * LN2}


@pytest.mark.parametrize("renyi", [2, 50, 300, 1100, 1e12, math.inf])
@pytest.mark.parametrize(
    "case",
    [
        "bell",
        "maximal 8|8",
        "random 8|8",
        "random scattered cut",
        "sector 8|8",
        "sector scattered cut",
    ],
)
def test_renyi_of_large_order_against_high_precision(
    large_order_cases: dict[str, Any], case: str, renyi: float
) -> None:
    psi, cut, sector, full = large_order_cases[case]
    if case in _EXACT:
        want = _EXACT[case]
    else:
        want = high_precision_renyi(gram_probabilities(full, cut), renyi)
    got = spinflux.entanglement_entropy(psi, cut, renyi=renyi, sector=sector)
    # The largest Schmidt probability carries the value at large orders: to a few
    # units of rounding from either eigensolver.
    assert got == pytest.approx(want, rel=1e-12), (case, renyi)


@pytest.mark.parametrize("renyi", [1e300, 1.7e308])
@pytest.mark.parametrize("case", list(_EXACT))
def test_renyi_of_order_near_the_largest_double(
    large_order_cases: dict[str, Any], case: str, renyi: float
) -> None:
    psi, cut, sector, _ = large_order_cases[case]
    got = spinflux.entanglement_entropy(psi, cut, renyi=renyi, sector=sector)
    assert got == pytest.approx(_EXACT[case], rel=1e-14)


_BELL = np.array([1, 0, 0, 1]) / 2**0.5


@pytest.mark.parametrize(
    ("psi", "subsystem", "renyi", "error", "match"),
    [
        (np.ones(3), [0], 1, ValueError, r"2\*\*n amplitudes with n >= 1, but it has shape \(3,\)"),
        (np.ones(1), [], 1, ValueError, "n >= 1"),
        (np.ones((2, 2)), [0], 1, ValueError, r"shape \(2, 2\)"),
        (np.array(["a", "b"]), [0], 1, TypeError, "must hold numbers"),
        (np.zeros(4), [0], 1, ValueError, "zero vector"),
        (np.array([1, np.nan, 0, 0]), [0], 1, ValueError, "non-finite"),
        (_BELL, 0, 1, TypeError, "sequence of qubit indices, not int"),
        (_BELL, "01", 1, TypeError, "not str"),
        (_BELL, [0.0], 1, TypeError, r"holds 0.0, not a qubit index"),
        (_BELL, [True], 1, TypeError, "not a qubit index"),
        (_BELL, [2], 1, ValueError, r"qubit 2, outside 0..1"),
        (_BELL, [-1], 1, ValueError, "outside"),
        (_BELL, [0, 0], 1, ValueError, "names a qubit twice"),
        (_BELL, [0], 0, ValueError, "renyi must be positive, got 0"),
        (_BELL, [0], -2, ValueError, "positive"),
        (_BELL, [0], math.nan, ValueError, "positive"),
        (_BELL, [0], "2", TypeError, "renyi must be a real number"),
        (_BELL, [0], True, TypeError, "renyi must be a real number"),
    ],
)
def test_entropy_errors(psi: Any, subsystem: Any, renyi: Any, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        spinflux.entanglement_entropy(psi, subsystem, renyi=renyi)


# -- the Gram matrix's eigenvalues against known Schmidt values ------------------------------


def known_schmidt_state(rng: np.random.Generator, half: int, squares: np.ndarray) -> np.ndarray:
    """A state of 2 * half qubits whose Schmidt probabilities between qubits 0..half-1
    and the rest are exactly `squares` (m = 2**half of them, as doubles): the matrix
    U diag(sqrt(squares)) P with U a tensor power of the 4-point Fourier matrix over 2
    (entries 2**-half times 1, i, -1 or -i) and P a permutation with phases 1, i, -1,
    -i, so every entry is one exact product and no rounding blurs the small values."""
    four = np.array([[1j ** (r * c) for c in range(4)] for r in range(4)]) / 2
    u = np.ones((1, 1), dtype=complex)
    for _ in range(half // 2):
        u = np.kron(u, four)
    m = 1 << half
    values = np.sqrt(squares)
    columns = rng.permutation(m)
    phases = 1j ** rng.integers(0, 4, size=m)
    matrix = np.zeros((m, m), dtype=complex)
    for j, (c, phase) in enumerate(zip(columns, phases)):
        matrix[:, j] = u[:, c] * (values[c] * phase)
    return matrix.reshape(-1)


def high_precision_entropy(squares: np.ndarray) -> float:
    mpmath = pytest.importorskip("mpmath")
    with mpmath.workdps(50):
        q = [mpmath.mpf(float(x)) for x in squares if x > 0]
        total = mpmath.fsum(q)
        return float(-mpmath.fsum(x / total * mpmath.log(x / total) for x in q))


@pytest.mark.parametrize("half", [6, 8])
@pytest.mark.parametrize("smallest", [1e-3, 1e-12, 1e-30, 0.0])
@pytest.mark.parametrize("cut", ["half", "scattered"])
def test_entropy_with_small_schmidt_values_against_high_precision(
    rng: np.random.Generator, half: int, smallest: float, cut: str
) -> None:
    # Schmidt probabilities falling geometrically to `smallest` (a quarter of them 0
    # for 0): from m = 64 on the Gram matrix's eigenvalues decide, whose rounding
    # noise near 0 is what is bounded here.
    m = 1 << half
    if smallest:
        squares = np.geomspace(1.0, smallest, m)
    else:
        squares = np.concatenate([np.geomspace(1.0, 1e-8, m - m // 4), np.zeros(m // 4)])
    psi = known_schmidt_state(rng, half, squares)
    n = 2 * half
    qubits = list(range(half))
    if cut == "scattered":
        # The same state with its qubits dealt out: the cut's qubits at the even places.
        order = [*range(0, n, 2), *range(1, n, 2)]
        psi = psi.reshape((2,) * n).transpose(np.argsort(order)).reshape(-1)
        qubits = order[:half]
    want = high_precision_entropy(squares)
    got = spinflux.entanglement_entropy(psi, qubits)
    # Each of m eigenvalues of rounding size adds at most some 1e-16 * ln(1e16).
    assert abs(got - want) <= m * 2.3e-16 * 40, (got, want)


@pytest.mark.parametrize("renyi", [0.5, 0.9])
def test_renyi_below_one_of_a_product_state_of_many_qubits_is_zero(
    rng: np.random.Generator, renyi: float
) -> None:
    # Orders below 1 count the many zero Schmidt values of rounding size, which the
    # Gram matrix's eigenvalues would leave at 1e-17 each (p**0.5 = 3e-9 each): their
    # SVD keeps them near 1e-34.
    psi = np.ones(1, dtype=complex)
    for _ in range(14):
        psi = np.kron(psi, random_state(rng, 1))
    got = spinflux.entanglement_entropy(psi, list(range(7)), renyi=renyi)
    assert got == pytest.approx(0.0, abs=1e-12)


def test_sector_entropy_with_gram_blocks_against_the_full_space_svd(
    rng: np.random.Generator,
) -> None:
    # Sector(14, ones=7) cut in half has blocks of 35 x 35, where the Gram matrix
    # decides; the embedded state's one SVD is the independent reference.
    sector = spinflux.Sector(14, ones=7)
    psi = rng.normal(size=sector.dimension) + 1j * rng.normal(size=sector.dimension)
    full = sector.embed(psi).reshape(128, 128)
    p = np.linalg.svd(full, compute_uv=False) ** 2
    p = p / p.sum()
    want = float(-np.sum(p[p > 0] * np.log(p[p > 0])))
    got = spinflux.entanglement_entropy(psi, list(range(7)), sector=sector)
    assert got == pytest.approx(want, rel=1e-13)


def test_evolve_entropy_column_against_dense(rng: np.random.Generator) -> None:
    n = 5
    H = spinflux.ising_chain(n, h=0.8, periodic=True)
    psi = spinflux.product_state("+" * n)
    times = np.linspace(0.0, 2.0, 6)
    cuts = {"half": [0, 1], "ends": [4, 0], "one": [2]}
    result = spinflux.evolve(H, psi, times, rtol=1e-10, threads=THREADS, entropies=cuts)
    assert isinstance(result, spinflux.Evolution)
    m = H.to_matrix()
    for name, cut in cuts.items():
        expected = [dense_entropy(evolved(m, psi, t), sorted(cut), 1.0) for t in times]
        np.testing.assert_allclose(result[name], expected, atol=1e-8)
        assert result.entropies[name].dtype == np.float64
    assert result["half"][0] == 0.0


@pytest.mark.parametrize(
    ("entropies", "error", "match"),
    [
        ([0, 1], TypeError, "entropies must be a mapping"),
        ({1: [0]}, TypeError, "entropy names must be str"),
        ({"S": [0, 3]}, ValueError, r"entropy 'S' holds qubit 3, outside 0..1"),
        ({"S": 0}, TypeError, "entropy 'S' must be a sequence of qubit indices"),
        ({"z": [0]}, ValueError, "'z' names both an observable and an entropy"),
    ],
)
def test_evolve_entropy_errors_before_any_work(
    no_work: None, entropies: Any, error: type, match: str
) -> None:
    H = Hamiltonian([("XZ", 1.0)])
    with pytest.raises(error, match=match):
        spinflux.evolve(H, _BELL, 1.0, observables={"z": H}, entropies=entropies)


# -- correlations ------------------------------------------------------------------------------


def dense_correlation(
    m: np.ndarray, psi: np.ndarray, a: np.ndarray, b: np.ndarray, t: float
) -> complex:
    u = scipy.linalg.expm(-1j * t * m)
    return complex(np.vdot(psi, u.conj().T @ a @ u @ b @ psi) / np.vdot(psi, psi))


@pytest.mark.parametrize("method", ["krylov", "taylor"])
@pytest.mark.parametrize(
    ("a", "b"),
    [
        ("ZIII", "ZIII"),
        ("IXII", "XIII"),
        ("1.0*ZZII + 0.5j*XYII", "0.3*IIIY - 1.0*XIII"),  # A not Hermitian
    ],
)
def test_correlation_against_dense(
    rng: np.random.Generator, method: Method, a: str, b: str
) -> None:
    n = 4
    H = Hamiltonian([*random_terms(rng, n, 10), ("I" * n, -0.4)])
    A, B = Hamiltonian.from_text(a), Hamiltonian.from_text(b)
    psi = 2.0 * random_state(rng, n)
    times = [0.0, 0.4, 1.3, 1.3, 0.2, 2.5]
    got = spinflux.correlation(H, psi, A, B, times, method=method, rtol=1e-11, threads=THREADS)
    m, ma, mb = dense(H.terms), dense(A.terms), dense(B.terms)
    expected = [dense_correlation(m, psi, ma, mb, t) for t in times]
    assert got.dtype == np.complex128 and got.shape == (len(times),)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9)


def test_correlation_under_a_driven_hamiltonian(rng: np.random.Generator) -> None:
    # c(t) H0: U(t) = exp(-i (t + t**2/2) H0).
    n = 3
    H0 = Hamiltonian(random_terms(rng, n, 6))
    Ht = TimeDependentHamiltonian([(H0, lambda t: 1.0 + t)])
    A, B = Hamiltonian([("ZII", 1.0)]), Hamiltonian([("IXI", 1.0)])
    psi = random_state(rng, n)
    times = [0.5, 1.0]
    got = spinflux.correlation(Ht, psi, A, B, times, max_step=0.1, rtol=1e-12)
    m = dense(H0.terms)
    expected = [
        dense_correlation(m, psi, dense(A.terms), dense(B.terms), t + t * t / 2) for t in times
    ]
    np.testing.assert_allclose(got, expected, atol=1e-10)


def test_correlation_with_b_psi_zero() -> None:
    # (I + Z)/2 projects |1> away.
    B = Hamiltonian([("I", 0.5), ("Z", 0.5)])
    got = spinflux.correlation(Hamiltonian([("X", 1.0)]), [0, 1], B, B, [0.0, 1.0])
    np.testing.assert_array_equal(got, [0, 0])


_Z2 = Hamiltonian([("ZI", 1.0)])


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"hamiltonian": "ZZ"}, TypeError, "correlation needs a spinflux.Hamiltonian"),
        ({"a": "ZI"}, TypeError, "a must be a spinflux.Hamiltonian, not str"),
        ({"b": Hamiltonian([("Z", 1.0)])}, ValueError, "b acts on 1 qubits, the Hamiltonian on 2"),
        ({"psi": np.zeros(4)}, ValueError, "zero vector"),
        ({"psi": np.ones(8)}, ValueError, "psi has length 8"),
        ({"times": []}, ValueError, "empty sequence"),
        ({"times": "1"}, TypeError, "not str"),
        ({"method": "exact"}, ValueError, "unknown method 'exact'"),
        ({"rtol": 2.0}, ValueError, "rtol must be in"),
        ({"threads": 0}, ValueError, "threads must be at least 1"),
        (
            {"hamiltonian": Hamiltonian([("XY", 1j)]), "method": "krylov"},
            ValueError,
            "krylov.*Hermitian",
        ),
        ({"max_step": 0.1}, ValueError, "max_step is for a TimeDependentHamiltonian"),
    ],
)
def test_correlation_rejects_bad_input_before_any_work(
    no_work: None, kwargs: dict[str, Any], error: type, match: str
) -> None:
    arguments: dict[str, Any] = {
        "hamiltonian": Hamiltonian([("XZ", 1.0)]),
        "psi": np.array([1, 0, 0, 0]),
        "a": _Z2,
        "b": _Z2,
        "times": [0.5, 1.0],
        **kwargs,
    }
    with pytest.raises(error, match=match):
        spinflux.correlation(**arguments)


def test_correlation_takes_t_as_evolve_does_and_times_by_its_former_name(
    rng: np.random.Generator,
) -> None:
    H = Hamiltonian(random_terms(rng, 2, 4))
    psi = random_state(rng, 2)
    by_position = spinflux.correlation(H, psi, _Z2, _Z2, [0.3, 0.9], threads=THREADS)
    np.testing.assert_array_equal(
        spinflux.correlation(H, psi, _Z2, _Z2, t=[0.3, 0.9], threads=THREADS), by_position
    )
    np.testing.assert_array_equal(
        spinflux.correlation(H, psi, _Z2, _Z2, times=[0.3, 0.9], threads=THREADS), by_position
    )
    with pytest.raises(TypeError, match="not both"):
        spinflux.correlation(H, psi, _Z2, _Z2, [0.3], times=[0.3])
    with pytest.raises(TypeError, match="got neither"):
        spinflux.correlation(H, psi, _Z2, _Z2)
