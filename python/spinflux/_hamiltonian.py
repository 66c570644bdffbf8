"""Hamiltonians as weighted sums of Pauli words."""

from __future__ import annotations

import math
import numbers
import threading
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Union, cast

import numpy as np

import _spinflux
from spinflux import _interop
from spinflux._checks import (
    MAX_QUBITS,
    as_state,
    as_states,
    check_nonzero,
    check_real,
    resolve_threads,
)
from spinflux._states import inner
from spinflux._text import format_terms, parse_terms

if TYPE_CHECKING:
    import scipy.sparse
    import scipy.sparse.linalg

__all__ = ["Hamiltonian"]

# Merged coefficients whose imaginary part is below this, relative to the
# summed moduli, count as real; the core uses the same rule for its check.
HERMITIAN_RTOL = 1e-12

Term = tuple[str, complex]
TermsLike = Union[Iterable[tuple[str, Any]], Mapping[str, Any]]

_LETTERS = frozenset("IXYZ")

# Guards the first build of a Hamiltonian's core object (see _core_hamiltonian).
_CORE_LOCK = threading.Lock()


def _check_label(label: object) -> str:
    if not isinstance(label, str):
        raise TypeError(f"a Pauli label must be a str, not {type(label).__name__}: {label!r}")
    if not label:
        raise ValueError("a Pauli label needs at least one letter, got ''")
    bad = sorted(set(label) - _LETTERS)
    if bad:
        raise ValueError(
            f"Pauli label {label!r} has letter(s) {''.join(bad)!r}; only I, X, Y and Z are allowed"
        )
    if len(label) > MAX_QUBITS:
        raise ValueError(
            f"Pauli label of {len(label)} letters is too long: at most {MAX_QUBITS} qubits"
        )
    return label


def _check_coeff(coeff: object, label: str) -> complex:
    if isinstance(coeff, bool) or not isinstance(coeff, numbers.Number):
        raise TypeError(
            f"the coefficient of {label!r} must be a number, not {type(coeff).__name__}: {coeff!r}"
        )
    try:
        value = complex(cast(Any, coeff))
    except (TypeError, ValueError) as err:
        raise TypeError(f"the coefficient of {label!r} is not a complex number: {coeff!r}") from err
    if not (math.isfinite(value.real) and math.isfinite(value.imag)):
        raise ValueError(f"the coefficient of {label!r} is not finite: {coeff!r}")
    return value


class Hamiltonian:
    """A Hamiltonian H = sum_k c_k P_k of weighted Pauli words, immutable.

    Each word is a label of letters I, X, Y and Z, one per qubit. The leftmost
    letter acts on the most significant bit of the basis-state index, so
    ``"XI"`` flips the state ``|00>`` (index 0) into ``|10>`` (index 2), the
    same convention as Qiskit's labels.

    >>> H = Hamiltonian([("ZZ", -1.0), ("XI", 0.5), ("IX", 0.5)])
    >>> H.num_qubits
    2

    Terms keep the order and repetitions they were given in; ``simplify()``
    merges equal labels. Hamiltonians add, subtract and scale like operators.
    """

    __slots__ = ("_core", "_num_qubits", "_terms")

    def __init__(self, terms: TermsLike) -> None:
        """Builds H from ``(label, coefficient)`` pairs or a ``{label: coefficient}`` mapping."""
        if isinstance(terms, (str, bytes)):
            raise TypeError(
                "Hamiltonian() takes (label, coefficient) pairs; "
                f"use Hamiltonian.from_text({terms!r}) to parse a text"
            )
        items = terms.items() if isinstance(terms, Mapping) else terms
        checked: list[Term] = []
        for item in items:
            if not (isinstance(item, tuple) and len(item) == 2):
                raise TypeError(f"each term must be a (label, coefficient) pair, got {item!r}")
            label = _check_label(item[0])
            checked.append((label, _check_coeff(item[1], label)))
        if not checked:
            raise ValueError("a Hamiltonian needs at least one term")
        n = len(checked[0][0])
        for label, _ in checked:
            if len(label) != n:
                raise ValueError(
                    f"all labels need the same number of qubits: {label!r} has {len(label)}, "
                    f"{checked[0][0]!r} has {n}"
                )
        self._terms: tuple[Term, ...] = tuple(checked)
        self._num_qubits = n
        self._core: _spinflux._Hamiltonian | None = None

    # -- alternative constructors ------------------------------------------------

    @classmethod
    def from_text(cls, text: str) -> Hamiltonian:
        """Parses a sum like ``"1.0*ZZI + 0.5*XII - 0.2j*YYZ"``.

        A term is an optional coefficient and ``*`` followed by a label; a term
        without coefficient has coefficient 1. Coefficients are real or
        imaginary literals (``2``, ``-0.5``, ``1e-3``, ``0.2j``) or a complex
        literal in parentheses (``(1+2j)``). Terms are joined by ``+`` or ``-``.
        """
        return cls(parse_terms(text))

    @classmethod
    def from_qiskit(cls, op: Any) -> Hamiltonian:
        """Converts a Qiskit ``SparsePauliOp``.

        Qiskit's labels put qubit 0 rightmost, which is our least significant
        bit, so labels pass unchanged and the matrices agree.
        """
        return cls(_interop.qiskit_terms(op))

    @classmethod
    def from_openfermion(cls, op: Any, n_qubits: int) -> Hamiltonian:
        """Converts an OpenFermion ``QubitOperator`` acting on ``n_qubits`` qubits.

        OpenFermion's qubit 0 is the leftmost factor of its Kronecker products,
        so qubit k becomes letter k of our labels (qubit 0 the most
        significant bit), and the matrices agree with ``get_sparse_operator``.
        """
        return cls(_interop.openfermion_terms(op, n_qubits))

    # -- reading -------------------------------------------------------------------

    @property
    def num_qubits(self) -> int:
        """Number of qubits n; states have 2**n amplitudes."""
        return self._num_qubits

    @property
    def dimension(self) -> int:
        """2**num_qubits, the length of a state vector."""
        return 1 << self._num_qubits

    @property
    def terms(self) -> tuple[Term, ...]:
        """The ``(label, coefficient)`` pairs, in order."""
        return self._terms

    def __len__(self) -> int:
        return len(self._terms)

    def __iter__(self) -> Iterator[Term]:
        return iter(self._terms)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Hamiltonian):
            return NotImplemented
        return self._terms == other._terms

    def __hash__(self) -> int:
        return hash(self._terms)

    def __repr__(self) -> str:
        return f"Hamiltonian.from_text({str(self)!r})"

    def __str__(self) -> str:
        """The text form, which ``from_text`` reads back to an equal Hamiltonian."""
        return format_terms(self._terms)

    # -- algebra -------------------------------------------------------------------

    def simplify(self, atol: float = 0.0) -> Hamiltonian:
        """Merges equal labels (first occurrence order) and drops terms with |c| <= atol.

        Keeps one identity term of coefficient 0 if nothing else is left.
        """
        atol = check_real(atol, "atol")
        if atol < 0.0:
            raise ValueError(f"atol must be >= 0, got {atol!r}")
        merged: dict[str, complex] = {}
        for label, c in self._terms:
            merged[label] = merged.get(label, 0j) + c
        kept = [(label, c) for label, c in merged.items() if abs(c) > atol]
        return Hamiltonian(kept or [("I" * self._num_qubits, 0.0)])

    def __add__(self, other: object) -> Hamiltonian:
        if not isinstance(other, Hamiltonian):
            return NotImplemented
        if other.num_qubits != self.num_qubits:
            raise ValueError(
                f"cannot add Hamiltonians on {self.num_qubits} and {other.num_qubits} qubits"
            )
        return Hamiltonian(self._terms + other._terms)

    def __sub__(self, other: object) -> Hamiltonian:
        if not isinstance(other, Hamiltonian):
            return NotImplemented
        return self + (-1.0) * other

    def __mul__(self, scalar: object) -> Hamiltonian:
        if isinstance(scalar, bool) or not isinstance(scalar, numbers.Number):
            return NotImplemented
        s = _check_coeff(scalar, "scalar")
        return Hamiltonian([(label, s * c) for label, c in self._terms])

    __rmul__ = __mul__

    def __neg__(self) -> Hamiltonian:
        return (-1.0) * self

    # -- properties of the operator -------------------------------------------------

    @property
    def identity_coeff(self) -> complex:
        """Sum of the coefficients of the all-identity labels: trace(H) / 2**n."""
        return sum((c for label, c in self._terms if set(label) == {"I"}), 0j)

    @property
    def norm_bound(self) -> float:
        """Sum of |c| over the non-identity terms, a bound of the 2-norm of H - identity part."""
        return math.fsum(abs(c) for label, c in self._terms if set(label) != {"I"})

    def is_hermitian(self) -> bool:
        """Whether H equals its adjoint: every distinct label has a real total coefficient.

        "Real" allows an imaginary part up to 1e-12 times the summed moduli of
        the non-identity terms (of all terms, for the identity label).
        """
        merged: dict[str, complex] = {}
        for label, c in self._terms:
            merged[label] = merged.get(label, 0j) + c
        residual_scale = HERMITIAN_RTOL * self.norm_bound
        total_scale = HERMITIAN_RTOL * math.fsum(abs(c) for _, c in self._terms)
        identity = "I" * self._num_qubits
        return all(
            abs(c.imag) <= (total_scale if label == identity else residual_scale)
            for label, c in merged.items()
        )

    # -- acting on states -----------------------------------------------------------

    def apply(self, psi: Any, *, threads: int | None = None) -> np.ndarray:
        """H @ psi, matrix-free, as a new complex128 array.

        psi is a vector of 2**n amplitudes or an array of shape (2**n, B),
        whose columns are multiplied one by one.
        """
        states, batch = as_states(psi)
        num_threads = resolve_threads(threads)
        core = self._core_hamiltonian()
        products = [_spinflux._apply(core, state, num_threads) for state in states]
        return np.stack(products, axis=1) if batch else products[0]

    def __matmul__(self, psi: Any) -> np.ndarray:
        return self.apply(psi)

    def as_linear_operator(self, threads: int | None = None) -> scipy.sparse.linalg.LinearOperator:
        """H as a SciPy ``LinearOperator`` of dtype complex128, matrix-free (needs SciPy).

        Products go through the compiled core on ``threads`` threads, so
        ``scipy.sparse.linalg.eigsh(H.as_linear_operator(), k=1, which="SA")``
        finds a ground state without building a matrix. The adjoint products
        use H^dagger (the conjugated coefficients).
        """
        core = self._core_hamiltonian()
        adjoint = Hamiltonian([(label, c.conjugate()) for label, c in self._terms])
        adjoint_core = core if adjoint == self else adjoint._core_hamiltonian()
        return _interop.linear_operator(core, adjoint_core, self.dimension, threads)

    def expectation(self, psi: Any, *, threads: int | None = None) -> complex:
        """<psi|H|psi> / <psi|psi>; real up to rounding when H is Hermitian."""
        state = as_state(psi)
        norm2 = check_nonzero(state)
        hpsi = _spinflux._apply(self._core_hamiltonian(), state, resolve_threads(threads))
        return inner(state, hpsi) / norm2

    def to_matrix(self) -> np.ndarray:
        """The dense 2**n x 2**n complex matrix; for small n (tests, checks)."""
        dense: np.ndarray = self.to_sparse().toarray()
        return dense

    def to_sparse(self) -> scipy.sparse.csr_array:
        """The matrix as a SciPy CSR array (needs SciPy); duplicates are summed."""
        return _interop.sparse_matrix(self._terms, self._num_qubits)

    def _core_hamiltonian(self) -> _spinflux._Hamiltonian:
        # Built on first use, once, even when threads share H from the start.
        if self._core is None:
            with _CORE_LOCK:
                if self._core is None:
                    self._core = _spinflux._Hamiltonian(
                        [_spinflux._PauliWord(c, label) for label, c in self._terms]
                    )
        return self._core
