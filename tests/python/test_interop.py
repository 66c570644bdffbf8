"""Converters from Qiskit and OpenFermion, checked against those libraries' own matrices."""

from __future__ import annotations

import numpy as np
import pytest

import spinflux
from spinflux import Hamiltonian

from dense_oracle import THREADS, evolved, random_state

SEED = 7


def _random_factors(rng: np.random.Generator, n: int) -> list[tuple[int, str]]:
    qubits = rng.choice(n, size=rng.integers(0, n + 1), replace=False)
    return [(int(q), str(rng.choice(list("XYZ")))) for q in sorted(qubits)]


class TestQiskit:
    @pytest.fixture(autouse=True)
    def _qiskit(self) -> None:
        pytest.importorskip("qiskit")

    @pytest.mark.parametrize("n", [1, 3, 5])
    def test_matrix_agrees(self, n: int) -> None:
        from qiskit.quantum_info import SparsePauliOp

        rng = np.random.default_rng(SEED + n)
        labels = ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(6)]
        coeffs = rng.normal(size=6) + 1j * rng.normal(size=6)
        op = SparsePauliOp(labels, coeffs)
        H = Hamiltonian.from_qiskit(op)
        assert [label for label, _ in H] == labels
        np.testing.assert_allclose(H.to_matrix(), op.to_matrix(), atol=1e-14)

    def test_qubit_zero_is_the_least_significant_bit(self) -> None:
        from qiskit.quantum_info import SparsePauliOp

        # X on qubit 0 flips bit 0 of the basis index.
        op = SparsePauliOp.from_sparse_list([("X", [0], 1.0)], num_qubits=3)
        H = Hamiltonian.from_qiskit(op)
        assert H.terms == (("IIX", 1 + 0j),)
        np.testing.assert_array_equal(H.apply(np.eye(8)[0], threads=THREADS), np.eye(8)[1])

    def test_phases_in_labels_are_folded_into_coefficients(self) -> None:
        from qiskit.quantum_info import SparsePauliOp

        op = SparsePauliOp(["-iXY", "ZZ"], [2.0, 0.5])
        H = Hamiltonian.from_qiskit(op)
        np.testing.assert_allclose(H.to_matrix(), op.to_matrix(), atol=1e-15)

    def test_evolution_agrees(self) -> None:
        from qiskit.quantum_info import SparsePauliOp

        op = SparsePauliOp(["ZZI", "IZZ", "XII", "IXI", "IIX"], [1.0, 1.0, 0.4, 0.4, 0.4])
        psi = random_state(np.random.default_rng(SEED), 3)
        out = spinflux.evolve(Hamiltonian.from_qiskit(op), psi, 1.3, threads=THREADS)
        np.testing.assert_allclose(out, evolved(op.to_matrix(), psi, 1.3), atol=1e-8)

    @pytest.mark.parametrize(
        ("op", "error", "match"),
        [
            ("XX", TypeError, "needs a qiskit SparsePauliOp, not str"),
            (None, TypeError, "not NoneType"),
        ],
    )
    def test_errors(self, op: object, error: type, match: str) -> None:
        with pytest.raises(error, match=match):
            Hamiltonian.from_qiskit(op)

    def test_symbolic_coefficients_are_refused(self) -> None:
        from qiskit.circuit import Parameter
        from qiskit.quantum_info import SparsePauliOp

        op = SparsePauliOp(["XX"], np.array([Parameter("a")]))
        with pytest.raises(TypeError, match="coefficient of 'XX'"):
            Hamiltonian.from_qiskit(op)


class TestOpenFermion:
    @pytest.fixture(autouse=True)
    def _openfermion(self) -> None:
        pytest.importorskip("openfermion")

    @pytest.mark.parametrize("n", [1, 3, 5])
    def test_matrix_agrees(self, n: int) -> None:
        from openfermion import QubitOperator, get_sparse_operator

        rng = np.random.default_rng(SEED + n)
        op = QubitOperator()
        for _ in range(6):
            op += QubitOperator(tuple(_random_factors(rng, n)), complex(*rng.normal(size=2)))
        H = Hamiltonian.from_openfermion(op, n)
        np.testing.assert_allclose(
            H.to_matrix(), get_sparse_operator(op, n_qubits=n).toarray(), atol=1e-14
        )

    def test_qubit_zero_is_the_most_significant_bit(self) -> None:
        from openfermion import QubitOperator

        H = Hamiltonian.from_openfermion(QubitOperator("X0 Z2", 0.5), 4)
        assert H.terms == (("XIZI", 0.5 + 0j),)

    def test_unused_high_qubits_pad_with_identities(self) -> None:
        from openfermion import QubitOperator, get_sparse_operator

        op = QubitOperator("Y1", 2.0) + QubitOperator("", -1.0)
        H = Hamiltonian.from_openfermion(op, 4)
        np.testing.assert_allclose(
            H.to_matrix(), get_sparse_operator(op, n_qubits=4).toarray(), atol=1e-15
        )

    @pytest.mark.parametrize(
        ("make", "n", "error", "match"),
        [
            (lambda q: q("X3"), 3, ValueError, "acts on qubit 3, outside n_qubits=3"),
            (lambda q: q(), 2, ValueError, "has no terms"),
            (lambda q: q("X0"), 0, ValueError, "between 1 and 62, got 0"),
            (lambda q: q("X0"), 2.0, TypeError, "must be an int"),
            (lambda q: "X0", 2, TypeError, "needs an openfermion QubitOperator, not str"),
        ],
    )
    def test_errors(self, make: object, n: object, error: type, match: str) -> None:
        from openfermion import QubitOperator

        with pytest.raises(error, match=match):
            Hamiltonian.from_openfermion(make(QubitOperator), n)  # type: ignore[operator, arg-type]


def _random_hamiltonian(rng: np.random.Generator, n: int) -> Hamiltonian:
    terms = []
    for _ in range(7):
        letters = dict(_random_factors(rng, n))
        label = "".join(letters.get(k, "I") for k in range(n))
        terms.append((label, complex(*rng.normal(size=2))))
    # A repeated label and a tiny coefficient must survive the trip.
    terms += [(terms[0][0], 0.25), ("X" * n, 1e-13)]
    return Hamiltonian(terms)


class TestExport:
    @pytest.mark.parametrize("n", [1, 3, 5])
    def test_to_qiskit_has_the_matrix_and_reads_back_term_for_term(self, n: int) -> None:
        pytest.importorskip("qiskit")
        H = _random_hamiltonian(np.random.default_rng(SEED + n), n)
        op = H.to_qiskit()
        np.testing.assert_allclose(op.to_matrix(), H.to_matrix(), atol=1e-14)
        assert Hamiltonian.from_qiskit(op).terms == H.terms

    def test_to_qiskit_puts_qubit_zero_leftmost(self) -> None:
        pytest.importorskip("qiskit")
        from qiskit.quantum_info import SparsePauliOp

        op = (spinflux.X(0) @ spinflux.Z(2)).to_hamiltonian(4).to_qiskit()
        assert op == SparsePauliOp.from_sparse_list([("XZ", [3, 1], 1.0)], 4)

    @pytest.mark.parametrize("n", [1, 3, 5])
    def test_to_openfermion_has_the_matrix_and_reads_back(self, n: int) -> None:
        pytest.importorskip("openfermion")
        from openfermion import get_sparse_operator

        H = _random_hamiltonian(np.random.default_rng(SEED + n), n)
        op = H.to_openfermion()
        np.testing.assert_allclose(
            get_sparse_operator(op, n_qubits=n).toarray(), H.to_matrix(), atol=1e-14
        )
        back = Hamiltonian.from_openfermion(op, n)
        assert back == H
        tiny = sum(c for label, c in H.terms if label == "X" * n)
        assert dict(back.terms)["X" * n] == tiny

    def test_to_openfermion_letter_k_is_its_qubit_k(self) -> None:
        pytest.importorskip("openfermion")
        from openfermion import QubitOperator

        op = Hamiltonian([("XIZI", 0.5), ("IIII", 2.0)]).to_openfermion()
        assert op == QubitOperator("X0 Z2", 0.5) + QubitOperator("", 2.0)
