"""Site-indexed operators, the sparse text and Qiskit's sparse list, against Kronecker products."""

from __future__ import annotations

from functools import reduce

import numpy as np
import pytest

import spinflux
from spinflux import Hamiltonian, S, SiteOperator, X, Y, Z

from dense_oracle import PAULI

SEED = 11

SPIN = {
    "x": PAULI["X"] / 2,
    "y": PAULI["Y"] / 2,
    "z": PAULI["Z"] / 2,
    "+": np.array([[0, 1], [0, 0]], dtype=complex),
    "-": np.array([[0, 0], [1, 0]], dtype=complex),
}


def on(n: int, ops: dict[int, np.ndarray]) -> np.ndarray:
    """kron over qubits 0..n-1 (qubit 0 leftmost, the most significant bit)."""
    return reduce(np.kron, [ops.get(k, np.eye(2)) for k in range(n)])


def matrix(op: SiteOperator | Hamiltonian, n: int) -> np.ndarray:
    H = op if isinstance(op, Hamiltonian) else op.to_hamiltonian(n)
    assert H.num_qubits == n
    return H.to_matrix()


class TestSingleSite:
    @pytest.mark.parametrize("n", [1, 3, 4])
    def test_pauli_on_each_qubit(self, n: int) -> None:
        for k in range(n):
            for make, letter in ((X, "X"), (Y, "Y"), (Z, "Z")):
                np.testing.assert_array_equal(matrix(make(k), n), on(n, {k: PAULI[letter]}))

    @pytest.mark.parametrize("component", list(SPIN))
    def test_spin_on_each_qubit(self, component: str) -> None:
        n = 3
        for k in range(n):
            np.testing.assert_array_equal(matrix(S(component, k), n), on(n, {k: SPIN[component]}))

    def test_zero_is_spin_up_and_s_plus_raises_it(self) -> None:
        down = spinflux.product_state("1")
        np.testing.assert_array_equal(S("+", 0).to_hamiltonian() @ down, [1, 0])
        assert S("z", 0).to_hamiltonian().expectation(spinflux.product_state("0")) == 0.5

    def test_qubit_k_is_letter_k(self) -> None:
        assert (Z(0) @ Z(3) + 0.5 * X(1)).to_hamiltonian(5).terms == (
            ("ZIIZI", 1.0 + 0j),
            ("IXIII", 0.5 + 0j),
        )

    @pytest.mark.parametrize(
        ("call", "error", "match"),
        [
            (lambda: X(-1), ValueError, "qubit -1 is out of range: qubits are 0 to 61"),
            (lambda: Y(62), ValueError, "qubit 62 is out of range"),
            (lambda: Z(1.0), TypeError, "must be an int, not float"),
            (lambda: Z(True), TypeError, "must be an int, not bool"),
            (lambda: X(3, 3), ValueError, "qubit 3 is outside the operator's 3 qubits"),
            (lambda: X(0, 0), ValueError, "between 1 and 62, got 0"),
            (lambda: S("up", 0), ValueError, "a spin component is one of .*, not 'up'"),
            (lambda: S("Z", 0), ValueError, "not 'Z'"),
        ],
    )
    def test_errors(self, call: object, error: type, match: str) -> None:
        with pytest.raises(error, match=match):
            call()  # type: ignore[operator]

    def test_constructor_takes_words_as_pairs_or_mappings(self) -> None:
        op = SiteOperator([({2: "X", 0: "Z"}, 0.5), (((1, "Y"), (3, "I")), 2.0)], num_qubits=4)
        assert op == 0.5 * Z(0, 4) @ X(2) + 2.0 * Y(1)
        assert op.terms[1] == (((1, "Y"),), 2.0 + 0j)
        for word, match in [
            (((0, "I"), (0, "X")), "names qubit 0 twice"),
            (((0, "Q"),), "letter 'Q' on qubit 0"),
            (((5, "X"),), "qubit 5 is outside the operator's 4 qubits"),
        ]:
            with pytest.raises(ValueError, match=match):
                SiteOperator([(word, 1.0)], num_qubits=4)
        with pytest.raises(ValueError, match="at least one term"):
            SiteOperator([])

    def test_numpy_integers_name_qubits(self) -> None:
        assert X(np.int64(2)) == X(2)


class TestAlgebra:
    def test_products_and_sums_against_kron(self) -> None:
        n = 4
        a = 0.5 * X(0) - 1j * Y(2) @ Z(1) + 2.0
        b = Z(0) @ Y(1) + S("+", 3) - X(2) / 4
        ma, mb = matrix(a, n), matrix(b, n)
        for result, expected in [
            (a @ b, ma @ mb),
            (b @ a, mb @ ma),
            (a + b, ma + mb),
            (a - b, ma - mb),
            (3 - a, 3 * np.eye(16) - ma),
            (-a * 2j, -2j * ma),
            (a.adjoint(), ma.conj().T),
        ]:
            np.testing.assert_allclose(matrix(result, n), expected, atol=1e-14)

    def test_same_qubit_products_follow_the_pauli_algebra(self) -> None:
        assert X(1) @ Y(1) == 1j * Z(1)
        assert Y(1) @ X(1) == -1j * Z(1)
        assert (X(0) @ X(0)).terms == (((), 1.0 + 0j),)
        # S+ S- = |0><0| = (1 + Z) / 2.
        assert S("+", 2) @ S("-", 2) == 0.5 + 0.5 * Z(2)
        assert (S("+", 0) @ S("+", 0)).terms == (((), 0j),)

    def test_sums_over_sites_and_bonds(self) -> None:
        n = 5
        bonds = [(i, (i + 1) % n) for i in range(n)]
        op = sum(-Z(i) @ Z(j) for i, j in bonds) - 0.5 * sum(X(i) for i in range(n))
        expected = sum(-on(n, {i: PAULI["Z"], j: PAULI["Z"]}) for i, j in bonds) - 0.5 * sum(
            on(n, {i: PAULI["X"]}) for i in range(n)
        )
        np.testing.assert_array_equal(matrix(op, n), expected)
        # The chain's own builder: the same terms in the same order.
        assert op.to_hamiltonian().terms == spinflux.ising_chain(n, h=0.5, periodic=True).terms

    def test_with_a_hamiltonian_takes_its_qubits(self) -> None:
        n = 3
        H = spinflux.ising_chain(n, h=0.3)
        op = X(0) + Z(1) @ Y(2)
        mh, mo = H.to_matrix(), on(n, {0: PAULI["X"]}) + on(n, {1: PAULI["Z"], 2: PAULI["Y"]})
        for result, expected in [
            (H @ op, mh @ mo),
            (op @ H, mo @ mh),
            (H + op, mh + mo),
            (op + H, mo + mh),
            (H - op, mh - mo),
            (op - H, mo - mh),
        ]:
            assert isinstance(result, Hamiltonian)
            np.testing.assert_allclose(result.to_matrix(), expected, atol=1e-14)
        # H's terms come first, as when adding Hamiltonians.
        assert (H + op).terms[: len(H)] == (H - op).terms[: len(H)] == H.terms

    def test_equality(self) -> None:
        assert X(0) + Z(1) == Z(1) + X(0)
        assert X(0) - X(0) + Z(1) == Z(1)
        assert X(0) != X(0, 2)
        # Against a Hamiltonian only through to_hamiltonian: equal objects share a hash.
        assert Z(1) != Hamiltonian([("IZ", 1.0)])
        assert Z(1).to_hamiltonian() == Hamiltonian([("IZ", 1.0)])
        assert hash(X(0) + Z(1)) == hash(Z(1) + X(0))

    def test_the_constructor_points_to_to_hamiltonian(self) -> None:
        with pytest.raises(TypeError, match=r"use op.to_hamiltonian\(num_qubits\)"):
            Hamiltonian(X(0))  # type: ignore[arg-type]

    def test_state_times_operator_is_refused(self) -> None:
        with pytest.raises(TypeError):
            X(0) @ np.ones(2)  # type: ignore[operator]


class TestNumberOfQubits:
    def test_inferred_from_the_highest_qubit(self) -> None:
        op = Z(0) @ Z(3)
        assert op.num_qubits is None and op.qubits == (0, 3)
        assert op.to_hamiltonian().num_qubits == 4
        assert (2.0 + 0 * X(0)).to_hamiltonian().num_qubits == 1

    def test_fixed_by_one_factor(self) -> None:
        op = Z(0, 6) @ Z(3) + X(1)
        assert op.num_qubits == 6
        assert op.to_hamiltonian().num_qubits == 6
        assert (op * 2).num_qubits == (op + 1).num_qubits == op.adjoint().num_qubits == 6

    @pytest.mark.parametrize(
        ("call", "match"),
        [
            (lambda: X(0, 4) + X(1, 5), "an operator on 4 qubits with an operator on 5"),
            (lambda: X(0, 4) @ X(1, 5), "an operator on 4 qubits with an operator on 5"),
            (lambda: X(0, 4) + X(4), "acts on qubit 4, outside an operator on 4 qubits"),
            (lambda: X(5) @ X(0, 3), "acts on qubit 5, outside an operator on 3 qubits"),
            (lambda: X(3) + spinflux.ising_chain(3), "qubit 3, outside a Hamiltonian on 3"),
            (lambda: spinflux.ising_chain(3) @ X(0, 4), "on 4 qubits with a Hamiltonian on 3"),
            (lambda: X(0, 4).to_hamiltonian(5), "on 4 qubits with a Hamiltonian on 5"),
            (lambda: X(4).to_hamiltonian(4), "qubit 4, outside a Hamiltonian on 4"),
        ],
    )
    def test_incompatible_sizes_are_refused(self, call: object, match: str) -> None:
        with pytest.raises(ValueError, match=match):
            call()  # type: ignore[operator]


class TestSparseText:
    @pytest.mark.parametrize(
        ("text", "n", "expected"),
        [
            ("0.5 Z0 Z3 + X1", None, 0.5 * Z(0) @ Z(3) + X(1)),
            ("0.5*Z0*Z3 - 2 X1", None, 0.5 * Z(0) @ Z(3) - 2 * X(1)),
            ("-Y2 + (1+2j) X0 Z1", None, -Y(2) + (1 + 2j) * X(0) @ Z(1)),
            ("Z0 Z1 + 0.25", 4, Z(0) @ Z(1) + 0.25),
            ("1e-3 X10", None, 1e-3 * X(10)),
            ("X1", 3, X(1)),
        ],
    )
    def test_against_site_operators(self, text: str, n: int | None, expected: SiteOperator) -> None:
        H = Hamiltonian.from_text(text, num_qubits=n)
        assert H.terms == expected.to_hamiltonian(n).terms

    def test_against_kron(self) -> None:
        H = Hamiltonian.from_text("0.5 Z0 Z3 + X1 - 0.25j Y2")
        expected = (
            0.5 * on(4, {0: PAULI["Z"], 3: PAULI["Z"]})
            + on(4, {1: PAULI["X"]})
            - 0.25j * on(4, {2: PAULI["Y"]})
        )
        np.testing.assert_array_equal(H.to_matrix(), expected)

    def test_str_of_a_site_operator_reads_back(self) -> None:
        rng = np.random.default_rng(SEED)
        op = 0.0 * X(0)
        for _ in range(8):
            q = rng.choice(5, size=2, replace=False)
            op = op + complex(*rng.normal(size=2)) * X(int(q[0])) @ Y(int(q[1])) - rng.normal()
        assert Hamiltonian.from_text(str(op), num_qubits=5).terms == op.to_hamiltonian(5).terms

    def test_dense_text_is_unchanged_and_checks_num_qubits(self) -> None:
        assert Hamiltonian.from_text("1e3*ZZ + XI", num_qubits=2).terms == (
            ("ZZ", 1000.0 + 0j),
            ("XI", 1.0 + 0j),
        )
        with pytest.raises(ValueError, match="have 2 letters, not 3"):
            Hamiltonian.from_text("ZZ", num_qubits=3)

    @pytest.mark.parametrize(
        ("text", "n", "match"),
        [
            ("Z0 Z0", None, "names qubit 0 twice"),
            ("ZZ + X1", None, "cannot parse a term at position 0"),
            ("Z0 + XI", None, "cannot parse a term at position 3"),
            ("ZZ0", None, "cannot read the factor 'ZZ0'"),
            ("Z0 Q1", None, "cannot read the factor 'Q1'"),
            ("Z0 X1", 1, "names qubit 1, outside num_qubits=1"),
            ("X62", None, "names qubit 62, outside 0..61"),
            ("Z0 X1 2", None, "expected '\\+' or '-' before the term at position 6"),
            ("Z0 Z1 X2 + + X1", None, "cannot parse a term at position 9"),
            ("Z0 X1 Y2 X3 -", None, "cannot parse a term at position 12"),
        ],
    )
    def test_errors(self, text: str, n: int | None, match: str) -> None:
        with pytest.raises(ValueError, match=match):
            Hamiltonian.from_text(text, num_qubits=n)


SPARSE_LISTS = [
    ([("ZZ", [0, 3], 0.5), ("X", [1], 1.0)], 4),
    ([("XY", [2, 0], 1j), ("", [], -0.5), ("ZXY", [4, 1, 3], 0.25)], 5),
    ([("Y", [0], 1.0)], 1),
]


class TestQiskitSparseList:
    @pytest.mark.parametrize(("terms", "n"), SPARSE_LISTS)
    def test_qiskit_qubit_q_is_letter_n_minus_1_minus_q(self, terms: list, n: int) -> None:
        H = Hamiltonian.from_sparse_list(terms, n)
        expected = sum(
            c * on(n, {n - 1 - q: PAULI[letter] for letter, q in zip(letters, qubits)})
            for letters, qubits, c in terms
        )
        np.testing.assert_array_equal(H.to_matrix(), expected)

    @pytest.mark.parametrize(("terms", "n"), SPARSE_LISTS)
    def test_agrees_with_qiskit(self, terms: list, n: int) -> None:
        pytest.importorskip("qiskit")
        from qiskit.quantum_info import SparsePauliOp

        op = SparsePauliOp.from_sparse_list(terms, n)
        H = Hamiltonian.from_sparse_list(terms, n)
        np.testing.assert_array_equal(H.to_matrix(), op.to_matrix())
        assert Hamiltonian.from_sparse_list(op.to_sparse_list(), n) == H

    def test_site_operator_k_is_qiskit_qubit_n_minus_1_minus_k(self) -> None:
        pytest.importorskip("qiskit")
        from qiskit.quantum_info import SparsePauliOp

        n = 5
        for k in range(n):
            op = SparsePauliOp.from_sparse_list([("Y", [n - 1 - k], 1.0)], n)
            np.testing.assert_array_equal(Y(k).to_hamiltonian(n).to_matrix(), op.to_matrix())

    @pytest.mark.parametrize(
        ("terms", "n", "error", "match"),
        [
            ([("ZZ", [0], 1.0)], 2, ValueError, "has 2 letters but 1 indices"),
            ([("ZZ", [1, 1], 1.0)], 2, ValueError, "names qubit 1 twice"),
            ([("Z", [2], 1.0)], 2, ValueError, "names qubit 2, outside num_qubits=2"),
            ([("Z", [-1], 1.0)], 2, ValueError, "names qubit -1"),
            ([("Q", [0], 1.0)], 2, ValueError, "letter"),
            ([("Z", [0.0], 1.0)], 2, TypeError, "must be an int, not 0.0"),
            ([("Z", [0])], 2, TypeError, "triple"),
            ("ZZ", 2, TypeError, "triples"),
            ([], 2, ValueError, "at least one term"),
            ([("Z", [0], 1.0)], 0, ValueError, "between 1 and 62"),
        ],
    )
    def test_errors(self, terms: object, n: object, error: type, match: str) -> None:
        with pytest.raises(error, match=match):
            Hamiltonian.from_sparse_list(terms, n)  # type: ignore[arg-type]


# -- site operators as observables -------------------------------------------------------------

_CHAIN = spinflux.ising_chain(6, h=0.7)
_PLUS = spinflux.product_state("+" * 6)


@pytest.mark.parametrize(
    "call",
    [
        lambda obs: spinflux.evolve(_CHAIN, _PLUS, [0.3, 0.9], observables=obs)["m"],
        lambda obs: spinflux.evolve_imaginary(_CHAIN, _PLUS, [0.5, 1.0], observables=obs)["m"],
        lambda obs: spinflux.thermal(_CHAIN, [0.5], obs, samples=2, seed=3)["m"],
    ],
    ids=["evolve", "evolve_imaginary", "thermal"],
)
def test_a_sum_of_site_operators_is_an_observable_on_the_hamiltonians_qubits(call) -> None:
    # X(1) alone would make a 2-qubit operator: the observable takes H's 6 qubits.
    site = sum(X(k) for k in range(6)) / 6 + 0.5 * Z(1) @ Z(2)
    dense = np.mean([on(6, {k: PAULI["X"]}) for k in range(6)], axis=0) + 0.5 * on(
        6, {1: PAULI["Z"], 2: PAULI["Z"]}
    )
    assert np.allclose(site.to_hamiltonian(6).to_matrix(), dense)
    got = call({"m": site})
    assert np.array_equal(got, call({"m": site.to_hamiltonian(6)}))


def test_a_site_operator_beyond_the_hamiltonians_qubits_names_the_observable() -> None:
    with pytest.raises(ValueError, match=r"observable 'far': .*6"):
        spinflux.evolve(_CHAIN, _PLUS, [0.3], observables={"far": X(6)})
