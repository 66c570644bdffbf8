"""Adapters to neighbouring libraries: Qiskit and OpenFermion operators, SciPy matrices
and LinearOperators. Each library is imported only when its adapter is used."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

import _spinflux
from spinflux._checks import check_num_qubits, resolve_threads

if TYPE_CHECKING:
    import scipy.sparse
    import scipy.sparse.linalg


def qiskit_terms(op: Any) -> list[tuple[str, Any]]:
    """The ``(label, coefficient)`` pairs of a Qiskit ``SparsePauliOp``.

    Qiskit's labels put qubit 0 rightmost, which is our least significant
    bit, so labels pass unchanged and the matrices agree.
    """
    from qiskit.quantum_info import SparsePauliOp

    if not isinstance(op, SparsePauliOp):
        raise TypeError(f"from_qiskit needs a qiskit SparsePauliOp, not {type(op).__name__}")
    return [(label, coeff) for label, coeff in op.to_list()]


def openfermion_terms(op: Any, n_qubits: int) -> list[tuple[str, Any]]:
    """The ``(label, coefficient)`` pairs of an OpenFermion ``QubitOperator`` on n_qubits.

    OpenFermion's qubit 0 is the leftmost factor of its Kronecker products,
    so qubit k becomes letter k of our labels (qubit 0 the most significant
    bit), and the matrices agree with ``get_sparse_operator``.
    """
    from openfermion import QubitOperator  # type: ignore[attr-defined]

    if not isinstance(op, QubitOperator):
        raise TypeError(
            f"from_openfermion needs an openfermion QubitOperator, not {type(op).__name__}"
        )
    n = check_num_qubits(n_qubits)
    terms: list[tuple[str, Any]] = []
    for factors, coeff in op.terms.items():
        letters = ["I"] * n
        for index, letter in factors:
            if not 0 <= index < n:
                raise ValueError(f"the QubitOperator acts on qubit {index}, outside n_qubits={n}")
            letters[index] = letter
        terms.append(("".join(letters), coeff))
    if not terms:
        raise ValueError("the QubitOperator has no terms")
    return terms


def sparse_list_terms(terms: Any, n: int) -> list[tuple[str, Any]]:
    """The ``(label, coefficient)`` pairs of Qiskit's sparse form on n qubits: Qiskit's
    qubit q is letter n-1-q of our labels, so the matrices agree."""
    if isinstance(terms, (str, bytes)):
        raise TypeError(
            f"from_sparse_list needs (letters, indices, coefficient) triples, not {terms!r}"
        )
    out: list[tuple[str, Any]] = []
    for term in terms:
        if not (isinstance(term, (tuple, list)) and len(term) == 3):
            raise TypeError(
                f"each term must be a (letters, indices, coefficient) triple, got {term!r}"
            )
        letters_of, indices, coeff = term
        if not isinstance(letters_of, str):
            raise TypeError(f"the letters of a term must be a str, not {letters_of!r}")
        indices = list(indices)
        if len(indices) != len(letters_of):
            raise ValueError(
                f"the term {term!r} has {len(letters_of)} letters but {len(indices)} indices"
            )
        letters = ["I"] * n
        seen: set[int] = set()
        for letter, index in zip(letters_of, indices):
            if isinstance(index, bool) or not isinstance(index, (int, np.integer)):
                raise TypeError(f"a qubit index must be an int, not {index!r} in {term!r}")
            if not 0 <= index < n:
                raise ValueError(f"the term {term!r} names qubit {index}, outside num_qubits={n}")
            if index in seen:
                raise ValueError(f"the term {term!r} names qubit {index} twice")
            seen.add(int(index))
            letters[n - 1 - int(index)] = letter
        out.append(("".join(letters), coeff))
    return out


def to_qiskit(terms: Sequence[tuple[str, complex]]) -> Any:
    """A Qiskit ``SparsePauliOp`` of the terms, labels unchanged, order and repeats kept."""
    from qiskit.quantum_info import SparsePauliOp

    return SparsePauliOp([label for label, _ in terms], np.array([c for _, c in terms]))


def to_openfermion(terms: Sequence[tuple[str, complex]]) -> Any:
    """An OpenFermion ``QubitOperator`` of the terms: letter k on its qubit k."""
    from openfermion import QubitOperator  # type: ignore[attr-defined]

    op = QubitOperator()  # type: ignore[no-untyped-call]
    for label, c in terms:
        factors = tuple((k, letter) for k, letter in enumerate(label) if letter != "I")
        # Summed here: adding QubitOperators would drop sums below its tolerance.
        op.terms[factors] = op.terms.get(factors, 0.0) + c
    return op


def linear_operator(
    core: Any,
    adjoint_core: Any,
    dim: int,
    threads: object,
    apply: Callable[[Any, np.ndarray, int], np.ndarray] = _spinflux._apply,
    real: bool = False,
) -> scipy.sparse.linalg.LinearOperator:
    """A SciPy ``LinearOperator`` whose products, and adjoint products, run in the core
    (apply(core, vector, num_threads): the full space's product, or a sector's). real: of
    dtype float64, for a real matrix: a real vector's product is the real part of the
    core's (its imaginary part is zero), so that ``eigsh`` takes its real symmetric path."""
    from scipy.sparse.linalg import LinearOperator

    num_threads = resolve_threads(threads)
    dtype = np.float64 if real else np.complex128

    def product(ham: Any) -> Callable[[np.ndarray], np.ndarray]:
        # A block that keeps real elements multiplies a real vector as it is.
        native = real and getattr(ham, "_keeps_real_entries", lambda: False)()

        def matvec(x: np.ndarray) -> np.ndarray:
            if native and not np.iscomplexobj(x):
                vector = np.ascontiguousarray(np.ravel(x), dtype=np.float64)
                out = np.empty(dim, dtype=np.float64)
                ham._real_matvec_into(vector, out, num_threads)
                return out
            vector = np.ascontiguousarray(np.ravel(x), dtype=np.complex128)
            product = apply(ham, vector, num_threads)
            return product.real if real and not np.iscomplexobj(x) else product

        return matvec

    def columns(
        matvec: Callable[[np.ndarray], np.ndarray],
    ) -> Callable[[np.ndarray], np.ndarray]:
        def matmat(x: np.ndarray) -> np.ndarray:
            out = np.empty((dim, x.shape[1]), dtype=np.result_type(dtype, x.dtype))
            for b in range(x.shape[1]):
                out[:, b] = matvec(x[:, b])
            return out

        return matmat

    matvec, rmatvec = product(core), product(adjoint_core)
    return LinearOperator(
        shape=(dim, dim),
        matvec=matvec,
        rmatvec=rmatvec,
        matmat=columns(matvec),
        rmatmat=columns(rmatvec),
        dtype=dtype,
    )


def sparse_matrix(terms: Sequence[tuple[str, complex]], num_qubits: int) -> scipy.sparse.csr_array:
    """The matrix of the terms as a SciPy CSR array; duplicates are summed."""
    import scipy.sparse

    dim = 1 << num_qubits
    cols = np.arange(dim, dtype=np.uint64)
    rows, data = [], []
    for label, c in terms:
        x_mask, z_mask, num_y = _masks(label)
        rows.append(cols ^ np.uint64(x_mask))
        sign = 1.0 - 2.0 * _parity(cols & np.uint64(z_mask))
        data.append(sign * (c * 1j**num_y))
    matrix = scipy.sparse.coo_array(
        (np.concatenate(data), (np.concatenate(rows), np.tile(cols, len(terms)))),
        shape=(dim, dim),
    )
    return matrix.tocsr()


def _masks(label: str) -> tuple[int, int, int]:
    """(x mask, z mask, number of Y) with letter k on bit n-1-k."""
    x_mask = z_mask = 0
    for letter in label:
        x_mask = (x_mask << 1) | (letter in "XY")
        z_mask = (z_mask << 1) | (letter in "ZY")
    return x_mask, z_mask, label.count("Y")


def _parity(v: np.ndarray) -> np.ndarray:
    """Parity of the set bits of each uint64 element, as 0.0 or 1.0."""
    v = v.copy()
    for shift in (32, 16, 8, 4, 2, 1):
        v ^= v >> np.uint64(shift)
    parity: np.ndarray = (v & np.uint64(1)).astype(np.float64)
    return parity
