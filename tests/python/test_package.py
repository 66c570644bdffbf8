"""The public spinflux package: Hamiltonians, the text form, states, apply and evolve."""

from __future__ import annotations

import math
import sys
from typing import Literal

import numpy as np
import pytest
import scipy.sparse.linalg

import _spinflux
import spinflux
from spinflux import Hamiltonian

from dense_oracle import THREADS, dense, evolved, random_state, random_terms

SEED = 20261218
Method = Literal["auto", "chebyshev", "krylov", "taylor"]


@pytest.fixture
def rng() -> np.random.Generator:
    return np.random.default_rng(SEED)


# -- construction --------------------------------------------------------------------


def test_public_names() -> None:
    for name in spinflux.__all__:
        assert getattr(spinflux, name).__doc__, f"{name} has no docstring"


@pytest.mark.parametrize(
    "terms",
    [
        [("ZZ", -1.0), ("XI", 0.5), ("IX", 0.5 + 0.25j)],
        (("ZZ", -1), ("XI", 0.5), ("IX", np.complex128(0.5 + 0.25j))),
        {"ZZ": -1.0, "XI": np.float32(0.5), "IX": 0.5 + 0.25j},
    ],
    ids=["list", "tuple-with-int-and-numpy", "mapping"],
)
def test_construction_forms_agree(terms: object) -> None:
    H = Hamiltonian(terms)  # type: ignore[arg-type]
    assert H.terms == (("ZZ", -1.0 + 0j), ("XI", 0.5 + 0j), ("IX", 0.5 + 0.25j))
    assert (H.num_qubits, H.dimension, len(H)) == (2, 4, 3)
    assert list(H) == list(H.terms)
    assert all(type(c) is complex for _, c in H)


@pytest.mark.parametrize(
    ("terms", "error", "match"),
    [
        ([], ValueError, "at least one term"),
        ([("", 1.0)], ValueError, "at least one letter"),
        ([("XA", 1.0)], ValueError, r"'XA' has letter\(s\) 'A'"),
        ([("xz", 1.0)], ValueError, r"letter\(s\) 'xz'"),
        ([("XX", 1.0), ("X", 1.0)], ValueError, "same number of qubits: 'X' has 1"),
        ([("X" * 63, 1.0)], ValueError, "at most 62"),
        ([("X", "1")], TypeError, "coefficient of 'X' must be a number"),
        ([("X", None)], TypeError, "must be a number"),
        ([("X", True)], TypeError, "must be a number"),
        ([("X", math.nan)], ValueError, "coefficient of 'X' is not finite"),
        ([("X", complex(1, math.inf))], ValueError, "not finite"),
        ([(1, 1.0)], TypeError, "label must be a str"),
        ([("X",)], TypeError, r"\(label, coefficient\) pair"),
        (["X"], TypeError, r"\(label, coefficient\) pair"),
        ("1.0*XX", TypeError, "from_text"),
    ],
)
def test_construction_errors(terms: object, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        Hamiltonian(terms)  # type: ignore[arg-type]


# -- the text form -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "terms"),
    [
        ("1.0*ZZI + 0.5*XII - 0.2j*YYZ", [("ZZI", 1), ("XII", 0.5), ("YYZ", -0.2j)]),
        ("XY", [("XY", 1)]),
        ("-XY", [("XY", -1)]),
        ("+XY", [("XY", 1)]),
        ("  2 * XX-3*YY  ", [("XX", 2), ("YY", -3)]),
        ("(1+2j)*ZZ - ( 0.5 - 1j )*XX", [("ZZ", 1 + 2j), ("XX", -0.5 + 1j)]),
        ("1e-3*Z + .5*X - 2.*Y + 3J*I", [("Z", 1e-3), ("X", 0.5), ("Y", -2), ("I", 3j)]),
        ("2E+2*IZ - XX", [("IZ", 200), ("XX", -1)]),
        ("XX + XX", [("XX", 1), ("XX", 1)]),
    ],
)
def test_from_text(text: str, terms: list[tuple[str, complex]]) -> None:
    assert Hamiltonian.from_text(text) == Hamiltonian(terms)


@pytest.mark.parametrize(
    ("text", "error", "match"),
    [
        ("", ValueError, "empty text"),
        ("   ", ValueError, "empty text"),
        ("XX YY", ValueError, r"expected '\+' or '-' before the term at position 3"),
        ("XX +", ValueError, r"cannot parse a term at position 3 of .*: .\+."),
        ("2XX", ValueError, "cannot parse a term at position 0"),
        ("2 XX", ValueError, "cannot parse a term"),
        ("*XX", ValueError, "cannot parse a term"),
        ("1.0*", ValueError, "cannot parse a term"),
        ("1.0.0*XX", ValueError, "cannot parse a term"),
        ("--XX", ValueError, "cannot parse a term"),
        ("XX * 2", ValueError, "cannot parse a term at position 3"),
        ("(1+)*XX", ValueError, r"cannot parse the coefficient '\(1\+\)'"),
        ("(nan)*X", ValueError, "not finite"),
        ("inf*X", ValueError, "cannot parse a term"),
        ("XA + XX", ValueError, r"letter\(s\) 'A'"),
        ("XX + YYY", ValueError, "same number of qubits"),
        (None, TypeError, "needs a str"),
    ],
)
def test_from_text_errors(text: object, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        Hamiltonian.from_text(text)  # type: ignore[arg-type]


def test_text_round_trip(rng: np.random.Generator) -> None:
    coeffs = [1.5, -2.0, 0.25j, -1e-17j, 1 - 2j, -3.5 + 1e20j, 0.0, 1 / 3]
    labels = ["".join(rng.choice(list("IXYZ"), size=5)) for _ in coeffs]
    H = Hamiltonian(list(zip(labels, coeffs)))
    assert Hamiltonian.from_text(str(H)) == H
    assert eval(repr(H), {"Hamiltonian": Hamiltonian}) == H


# -- models and algebra ----------------------------------------------------------------


def _bond(n: int, i: int, j: int, a: str, b: str) -> str:
    return "".join(a if k == i else b if k == j else "I" for k in range(n))


@pytest.mark.parametrize("n", [2, 3, 5])
@pytest.mark.parametrize("periodic", [False, True])
def test_ising_chain(n: int, periodic: bool) -> None:
    j, h = 0.7, -1.3
    bonds = [(i, i + 1) for i in range(n - 1)] + ([(n - 1, 0)] if periodic and n > 2 else [])
    expected = [(_bond(n, a, b, "Z", "Z"), -j) for a, b in bonds]
    expected += [(_bond(n, i, -1, "X", "I"), -h) for i in range(n)]
    H = spinflux.ising_chain(n, j=j, h=h, periodic=periodic)
    np.testing.assert_allclose(H.to_matrix(), dense(expected), atol=1e-14)


@pytest.mark.parametrize("n", [2, 3, 4])
@pytest.mark.parametrize("periodic", [False, True])
def test_xxz_chain(n: int, periodic: bool) -> None:
    j, delta = 0.9, 0.4
    bonds = [(i, i + 1) for i in range(n - 1)] + ([(n - 1, 0)] if periodic and n > 2 else [])
    expected = [
        (_bond(n, a, b, p, p), j * (delta if p == "Z" else 1)) for a, b in bonds for p in "XYZ"
    ]
    H = spinflux.xxz_chain(n, j=j, delta=delta, periodic=periodic)
    np.testing.assert_allclose(H.to_matrix(), dense(expected), atol=1e-14)


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda: spinflux.ising_chain(0), ValueError, "between 1 and 62, got 0"),
        (lambda: spinflux.ising_chain(63), ValueError, "between 1 and 62, got 63"),
        (lambda: spinflux.ising_chain(4.0), TypeError, "must be an int"),  # type: ignore[arg-type]
        (lambda: spinflux.ising_chain(True), TypeError, "must be an int"),
        (lambda: spinflux.ising_chain(3, h=math.nan), ValueError, "h must be finite"),
        (lambda: spinflux.ising_chain(3, j=1j), TypeError, "j must be a real number"),  # type: ignore[arg-type]
        (lambda: spinflux.xxz_chain(1), ValueError, "at least 2 qubits, got 1"),
        (lambda: spinflux.xxz_chain(3, delta=math.inf), ValueError, "delta must be finite"),
    ],
)
def test_model_errors(call: object, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        call()  # type: ignore[operator]


def test_algebra(rng: np.random.Generator) -> None:
    a = Hamiltonian(random_terms(rng, 3, 5, hermitian=False))
    b = Hamiltonian(random_terms(rng, 3, 4, hermitian=False))
    ma, mb = dense(a.terms), dense(b.terms)
    np.testing.assert_allclose((a + b).to_matrix(), ma + mb, atol=1e-14)
    np.testing.assert_allclose((a - b).to_matrix(), ma - mb, atol=1e-14)
    np.testing.assert_allclose((2j * a).to_matrix(), 2j * ma, atol=1e-14)
    np.testing.assert_allclose((a * 0.5).to_matrix(), 0.5 * ma, atol=1e-14)
    np.testing.assert_allclose((-a).to_matrix(), -ma, atol=1e-14)
    with pytest.raises(ValueError, match="on 3 and 2 qubits"):
        a + Hamiltonian([("XX", 1.0)])


@pytest.mark.parametrize(
    ("text", "simplified"),
    [
        ("XX + 2*ZZ - 0.5*XX", "0.5*XX + 2*ZZ"),
        ("XX - XX + YY", "YY"),
        ("XX - XX", "0*II"),
    ],
)
def test_simplify(text: str, simplified: str) -> None:
    H = Hamiltonian.from_text(text)
    assert H.simplify() == Hamiltonian.from_text(simplified)
    np.testing.assert_allclose(H.simplify().to_matrix(), H.to_matrix(), atol=1e-15)


@pytest.mark.parametrize(
    ("text", "hermitian"),
    [
        ("XX + 0.5*ZI", True),
        ("1j*XY", False),
        ("1j*XY - 1j*XY + ZZ", True),
        ("1j*II + XX", False),
        ("(1+1e-14j)*ZZ", True),
        ("(1+1e-9j)*ZZ", False),
        ("(5+1e-12j)*II + 1e-3*XX", True),
    ],
)
def test_is_hermitian(text: str, hermitian: bool) -> None:
    H = Hamiltonian.from_text(text)
    assert H.is_hermitian() is hermitian
    m = dense(H.terms)
    atol = 2e-12 * sum(abs(c) for _, c in H)
    assert np.allclose(m, m.conj().T, rtol=0, atol=atol) is hermitian


def test_identity_coeff_and_norm_bound() -> None:
    H = Hamiltonian.from_text("2*II - 0.5j*XZ + (1-1j)*II + 3*ZZ")
    assert H.identity_coeff == 3 - 1j
    assert H.norm_bound == 3.5


@pytest.mark.parametrize("n", [1, 3, 5])
def test_matrices_against_kron(rng: np.random.Generator, n: int) -> None:
    H = Hamiltonian(random_terms(rng, n, 7, hermitian=False))
    np.testing.assert_allclose(H.to_matrix(), dense(H.terms), atol=1e-14)
    np.testing.assert_allclose(H.to_sparse().toarray(), dense(H.terms), atol=1e-14)


# -- states ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        ("0", [1, 0]),
        ("1", [0, 1]),
        ("+", [2**-0.5, 2**-0.5]),
        ("-", [2**-0.5, -(2**-0.5)]),
        ("10", [0, 0, 1, 0]),
        ("01", [0, 1, 0, 0]),
        ("1+", [0, 0, 2**-0.5, 2**-0.5]),
    ],
)
def test_product_state(pattern: str, expected: list[float]) -> None:
    np.testing.assert_allclose(spinflux.product_state(pattern), expected, atol=1e-16)


def test_product_state_matches_the_label_convention() -> None:
    # Z on the leftmost qubit measures the most significant bit.
    psi = spinflux.product_state("100")
    assert Hamiltonian([("ZII", 1.0)]).expectation(psi, threads=THREADS) == -1
    assert Hamiltonian([("IIZ", 1.0)]).expectation(psi, threads=THREADS) == 1


@pytest.mark.parametrize(
    ("pattern", "error", "match"),
    [("", ValueError, "at least one qubit"), ("0a1", ValueError, "'a'"), (3, TypeError, "str")],
)
def test_product_state_errors(pattern: object, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        spinflux.product_state(pattern)  # type: ignore[arg-type]


# -- H psi and expectation values ----------------------------------------------------------


@pytest.mark.parametrize("n", [1, 4, 7])
def test_apply_against_dense(rng: np.random.Generator, n: int) -> None:
    # Complex identity terms, repeated labels and non-Hermitian terms all count.
    terms = random_terms(rng, n, 9, hermitian=False)
    terms += [("I" * n, 0.3 - 0.7j), ("I" * n, -1.1), terms[0]]
    H = Hamiltonian(terms)
    psi = random_state(rng, n)
    expected = dense(terms) @ psi
    by_core = _spinflux._apply(H._core_hamiltonian(), psi, THREADS)
    np.testing.assert_allclose(by_core, expected, rtol=0, atol=1e-13)
    np.testing.assert_array_equal(H.apply(psi, threads=THREADS), by_core)
    np.testing.assert_array_equal(H @ psi, by_core)
    # The same bits whatever the thread count.
    np.testing.assert_array_equal(_spinflux._apply(H._core_hamiltonian(), psi, 1), by_core)


def test_apply_of_identity_only() -> None:
    psi = np.array([1, 2j, -3, 4], dtype=complex)
    H = Hamiltonian([("II", 2 - 1j)])
    np.testing.assert_array_equal(H.apply(psi, threads=THREADS), (2 - 1j) * psi)


def test_core_apply_checks_the_length() -> None:
    core = Hamiltonian([("XZ", 1.0)])._core_hamiltonian()
    with pytest.raises(ValueError, match="psi has length 8, but the Hamiltonian acts on 2 qubits"):
        _spinflux._apply(core, np.zeros(8, dtype=complex), 1)
    with pytest.raises(TypeError):
        _spinflux._apply(core, np.zeros((2, 2), dtype=complex), 1)


def test_expectation(rng: np.random.Generator) -> None:
    H = Hamiltonian(random_terms(rng, 4, 6))
    psi = 3.0 * random_state(rng, 4)
    m = dense(H.terms)
    expected = np.vdot(psi, m @ psi) / np.vdot(psi, psi)
    assert H.expectation(psi, threads=THREADS) == pytest.approx(expected, abs=1e-13)


@pytest.mark.parametrize(
    ("psi", "error", "match"),
    [
        (np.ones(8), ValueError, "psi has length 8, but the Hamiltonian acts on 2 qubits"),
        (np.zeros((2, 2)), ValueError, r"psi has shape \(2, 2\), one state per column"),
        (np.zeros((4, 1, 1)), ValueError, r"1-d vector or a 2-d array .* shape \(4, 1, 1\)"),
        (np.array(["a"] * 4), TypeError, "must hold numbers"),
        (np.array([1, 0, np.nan, 0]), ValueError, "non-finite amplitude at index 2"),
        (np.zeros(4), ValueError, "zero vector"),
    ],
)
def test_expectation_errors(psi: np.ndarray, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        Hamiltonian([("XZ", 1.0)]).expectation(psi)


# -- evolve --------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["auto", "chebyshev", "krylov", "taylor"])
@pytest.mark.parametrize("t", [0.0, 0.37, -1.5, 4])
def test_evolve_single_time(rng: np.random.Generator, method: Method, t: float) -> None:
    H = Hamiltonian([*random_terms(rng, 4, 8), ("IIII", 0.8)])
    psi = random_state(rng, 4)
    before = psi.copy()
    out = spinflux.evolve(H, psi, t, method=method, rtol=1e-10, threads=THREADS)
    assert isinstance(out, np.ndarray) and out.dtype == np.complex128 and out.shape == (16,)
    np.testing.assert_allclose(out, evolved(dense(H.terms), psi, t), rtol=0, atol=1e-8)
    np.testing.assert_array_equal(psi, before)


@pytest.mark.parametrize("method", ["auto", "taylor"])
def test_evolve_non_hermitian_with_taylor(rng: np.random.Generator, method: Method) -> None:
    H = Hamiltonian(random_terms(rng, 3, 5, hermitian=False))
    psi = random_state(rng, 3)
    out = spinflux.evolve(H, psi, 0.6, method=method, rtol=1e-10, threads=THREADS)
    expected = evolved(dense(H.terms), psi, 0.6)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-8 * float(np.linalg.norm(expected)))


@pytest.mark.parametrize("method", ["auto", "chebyshev", "krylov", "taylor"])
def test_evolve_times_and_observables(rng: np.random.Generator, method: Method) -> None:
    n = 5
    H = Hamiltonian(random_terms(rng, n, 12))
    observables = {
        "x0": Hamiltonian([("X" + "I" * (n - 1), 1.0)]),
        "energy": H,
        "skew": Hamiltonian([("Z" * n, 1.0), ("XY" + "I" * (n - 2), 0.5j)]),
    }
    psi = 2.0 * random_state(rng, n)
    # Unsorted, repeated and negative times: each step goes from the previous time.
    times = [0.5, 0.0, 1.25, 1.25, -0.75, 3.0]
    result = spinflux.evolve(
        H, psi, times, method=method, rtol=1e-10, threads=THREADS, observables=observables
    )
    assert isinstance(result, spinflux.Evolution)
    np.testing.assert_array_equal(result.times, times)
    m = dense(H.terms)
    states = [evolved(m, psi, t) for t in times]
    norm2 = np.vdot(psi, psi).real
    np.testing.assert_allclose(result.state, states[-1], rtol=0, atol=1e-8 * np.sqrt(norm2))
    overlaps = [np.vdot(psi, s) / norm2 for s in states]
    np.testing.assert_allclose(result.overlaps, overlaps, rtol=0, atol=1e-8)
    np.testing.assert_allclose(result.loschmidt_echo, np.abs(overlaps) ** 2, rtol=0, atol=1e-8)
    for name, op in observables.items():
        mo = dense(op.terms)
        expected = [np.vdot(s, mo @ s) / np.vdot(s, s) for s in states]
        np.testing.assert_allclose(result[name], expected, rtol=0, atol=1e-8)
    assert result["x0"].dtype == np.float64 and result["skew"].dtype == np.complex128


def test_evolve_larger_chain_against_expm_multiply() -> None:
    n = 12
    H = spinflux.ising_chain(n, j=1.0, h=0.6, periodic=True) + Hamiltonian.from_text(
        "0.3*" + "Y" + "I" * (n - 2) + "Y"
    )
    psi = spinflux.product_state("+-" * (n // 2))
    times = np.linspace(0.0, 2.0, 5)
    result = spinflux.evolve(H, psi, times, threads=THREADS)
    assert isinstance(result, spinflux.Evolution)
    expected = scipy.sparse.linalg.expm_multiply(
        -1j * H.to_sparse(), psi, start=0.0, stop=2.0, num=5, endpoint=True
    )
    np.testing.assert_allclose(result.state, expected[-1], rtol=0, atol=1e-7)
    np.testing.assert_allclose(result.overlaps, expected @ psi.conj(), rtol=0, atol=1e-7)


def test_evolve_single_time_with_observables_gives_one_row() -> None:
    H = spinflux.ising_chain(3)
    psi = spinflux.product_state("000")
    result = spinflux.evolve(H, psi, 0.0, observables={"z": Hamiltonian([("ZII", 1.0)])})
    assert isinstance(result, spinflux.Evolution)
    np.testing.assert_array_equal(result.times, [0.0])
    np.testing.assert_array_equal(result["z"], [1.0])
    np.testing.assert_array_equal(result.state, psi)


@pytest.mark.parametrize(
    ("t", "gives_state"),
    [(0.5, True), (1, True), (np.float64(0.5), True), (np.array(0.5), False), ([0.5], False)],
    ids=["float", "int", "numpy-scalar", "0-d-array", "list"],
)
def test_result_type_follows_the_type_of_t(t: object, gives_state: bool) -> None:
    H = spinflux.ising_chain(3)
    psi = spinflux.product_state("+++")
    result = spinflux.evolve(H, psi, t, threads=THREADS)  # type: ignore[call-overload]
    state = spinflux.evolve(H, psi, float(np.ravel(t)[0]), threads=THREADS)
    if gives_state:
        np.testing.assert_array_equal(result, state)
    else:
        assert isinstance(result, spinflux.Evolution)
        np.testing.assert_array_equal(result.state, state)


def test_evolve_accepts_real_psi_and_any_thread_count() -> None:
    H = spinflux.ising_chain(6, h=0.3)
    psi = np.zeros(64)
    psi[5] = 1.0
    reference = spinflux.evolve(H, psi.astype(complex), 0.1, threads=1)
    for threads in (None, 3):
        np.testing.assert_array_equal(spinflux.evolve(H, psi, 0.1, threads=threads), reference)


def test_evolve_progress_bar(capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tqdm")
    H = spinflux.ising_chain(3)
    spinflux.evolve(H, spinflux.product_state("+++"), [0.5, 1.0], progress=True, threads=THREADS)
    assert "2/2" in capsys.readouterr().err


_H2 = Hamiltonian([("XZ", 1.0), ("ZZ", 0.5)])
_PSI2 = np.array([1, 0, 0, 0], dtype=complex)


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"psi": np.zeros(8)}, ValueError, "psi has length 8, but the Hamiltonian acts on 2"),
        ({"psi": np.zeros((4, 1, 1))}, ValueError, "1-d vector or a 2-d array"),
        ({"psi": np.zeros((4, 1))}, ValueError, r"psi\[:, 0\] is the zero vector"),
        ({"psi": [1, 0, 0]}, ValueError, "psi has length 3"),
        ({"psi": np.array(["a"] * 4)}, TypeError, "must hold numbers"),
        ({"psi": np.array([1, np.inf, 0, 0])}, ValueError, "non-finite amplitude at index 1"),
        ({"psi": np.zeros(4)}, ValueError, "zero vector"),
        (
            {"hamiltonian": Hamiltonian([("XY", 1j)]), "method": "krylov"},
            ValueError,
            "krylov.*Hermitian",
        ),
        (
            {"hamiltonian": Hamiltonian([("XY", 1j)]), "method": "chebyshev"},
            ValueError,
            "chebyshev.*Hermitian",
        ),
        ({"hamiltonian": "XZ"}, TypeError, "needs a spinflux.Hamiltonian or .*, not str"),
        ({"hamiltonian": _H2._core_hamiltonian()}, TypeError, "not _Hamiltonian"),
        ({"t": math.nan}, ValueError, r"t must be finite, but t\[0\] is nan"),
        ({"t": [0.0, 1.0, math.inf]}, ValueError, r"t\[2\] is inf"),
        ({"t": -math.inf}, ValueError, "finite"),
        ({"t": []}, ValueError, "empty sequence"),
        ({"t": [[1.0]]}, ValueError, "1-d sequence"),
        ({"t": "1.0"}, TypeError, "not str"),
        ({"t": 1j}, TypeError, "must be a real number or a sequence"),
        ({"t": None}, TypeError, "not NoneType"),
        ({"t": [True]}, TypeError, "real numbers"),
        ({"rtol": 0.0}, ValueError, r"rtol must be in \(0, 1\), got 0$"),
        ({"rtol": -1e-8}, ValueError, "rtol must be in"),
        ({"rtol": math.nan}, ValueError, "rtol must be in"),
        ({"rtol": 1.0}, ValueError, "rtol must be in"),
        ({"rtol": "1e-8"}, TypeError, "rtol must be a real number"),
        ({"method": "lanczos"}, ValueError, "unknown method 'lanczos'"),
        ({"method": None}, ValueError, "unknown method None"),
        ({"threads": 0}, ValueError, "threads must be at least 1, or -1 for every .*, got 0$"),
        ({"threads": -2}, ValueError, "threads must be at least 1, .*got -2$"),
        ({"threads": 2**31}, ValueError, "threads must fit a signed 32-bit integer"),
        ({"threads": 2.0}, TypeError, "threads must be an int or None"),
        ({"threads": True}, TypeError, "threads must be an int"),
        ({"observables": [_H2]}, TypeError, "observables must be a mapping"),
        ({"observables": {"z": "ZZ"}}, TypeError, "observable 'z' must be a spinflux.Hamiltonian"),
        ({"observables": {1: _H2}}, TypeError, "names must be str"),
        ({"observables": {"z": Hamiltonian([("Z", 1.0)])}}, ValueError, "'z' acts on 1 qubits"),
        (
            {"hamiltonian": Hamiltonian([("XZ", 1e308)]), "t": [-10.0, 10.0]},
            ValueError,
            r"cannot step from t = 0.0 to t = -10.0: the norm bound .* = inf is too large",
        ),
    ],
)
def test_evolve_rejects_bad_input_before_any_work(
    no_work: None, kwargs: dict[str, object], error: type, match: str
) -> None:
    arguments: dict[str, object] = {"hamiltonian": _H2, "psi": _PSI2, "t": 1.0, **kwargs}
    with pytest.raises(error, match=match):
        spinflux.evolve(**arguments)  # type: ignore[call-overload]


@pytest.mark.parametrize(
    ("terms", "expected"),
    [
        ([("XZ", 1.0), ("ZZ", 0.5)], "chebyshev"),
        # A complex identity coefficient makes H non-Hermitian.
        ([("XZ", 1.0), ("II", 0.5j)], "taylor"),
        ([("XY", 1j), ("ZZ", 0.5)], "taylor"),
        # Equal labels merge to a real coefficient.
        ([("XY", 1 + 1j), ("XY", -1j)], "chebyshev"),
    ],
)
def test_evolve_auto_picks_chebyshev_for_hermitian(
    monkeypatch: pytest.MonkeyPatch, terms: list[tuple[str, complex]], expected: str
) -> None:
    used: list[str] = []

    class Recorder:
        """A workspace that notes the method it was made for and steps nowhere."""

        def __init__(self, core: object, method: str) -> None:
            used.append(method)

        def _step(self, psi: np.ndarray, *args: object) -> np.ndarray:
            return psi.copy()

        def _step_into(self, psi: np.ndarray, out: np.ndarray, *args: object) -> None:
            out[...] = psi

        def _products(self) -> int:
            return 0

    monkeypatch.setattr(_spinflux, "_Workspace", Recorder)
    spinflux.evolve(Hamiltonian(terms), _PSI2, 1.0, threads=THREADS)
    spinflux.evolve(Hamiltonian(terms), _PSI2, 1.0, method="auto", threads=THREADS)
    assert used == [expected, expected]


def test_evolve_progress_without_tqdm(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match=r"spinflux\[progress\]"):
        spinflux.evolve(_H2, _PSI2, 1.0, progress=True)


def test_evolution_result_is_independent_of_psi() -> None:
    psi = _PSI2.copy()
    out = spinflux.evolve(_H2, psi, 0.0, threads=THREADS)
    out[0] = 7.0
    assert psi[0] == 1.0
