"""Hamiltonians as weighted sums of Pauli words."""

from __future__ import annotations

import math
import numbers
import threading
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Union, overload

import numpy as np

import _spinflux
from spinflux import _interop
from spinflux._checks import (
    MAX_QUBITS,
    as_states,
    check_call,
    check_complex,
    check_nonzero,
    check_real,
    resolve_threads,
)
from spinflux._pauli import product_terms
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
    return check_complex(coeff, f"the coefficient of {label!r}")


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
    merges equal labels. Hamiltonians form an algebra as Qiskit's
    ``SparsePauliOp`` does: ``H1 + H2``, ``H - 0.5`` (a number is that multiple
    of the identity), ``2 * H``, ``H / 4``, ``sum([H1, H2, H3])``, ``H1 @ H2``
    (the product, simplified; ``H @ psi`` applies H to a state) and
    ``H.adjoint()``. ``==`` compares the operators: the simplified sums, in
    any order of terms.

    >>> X, Z = Hamiltonian([("X", 1.0)]), Hamiltonian([("Z", 1.0)])
    >>> X @ Z
    Hamiltonian.from_text('-1.0j*Y')
    >>> (X + Z) @ (X + Z) == Hamiltonian([("I", 2.0)])
    True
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
        """Whether both are the same operator: equal simplified sums, in any term order.

        Equal labels are added up exactly (each coefficient correctly rounded), so
        the order of the terms does not change the verdict.
        """
        if not isinstance(other, Hamiltonian):
            return NotImplemented
        return self._num_qubits == other._num_qubits and self._operator() == other._operator()

    def __hash__(self) -> int:
        return hash((self._num_qubits, frozenset(self._operator().items())))

    def _operator(self) -> dict[str, complex]:
        """{label: its coefficient}, merged, zeros left out: the operator itself."""
        return {label: c for label, c in self._merged().items() if c != 0.0}

    def _merged(self) -> dict[str, complex]:
        """{label: exact sum of its coefficients, correctly rounded}, in order of first
        occurrence; exact, so the order of the terms does not change the sums."""
        parts: dict[str, tuple[list[float], list[float]]] = {}
        for label, c in self._terms:
            re, im = parts.setdefault(label, ([], []))
            re.append(c.real)
            im.append(c.imag)
        return {label: complex(math.fsum(re), math.fsum(im)) for label, (re, im) in parts.items()}

    def __repr__(self) -> str:
        return f"Hamiltonian.from_text({str(self)!r})"

    def __str__(self) -> str:
        """The text form, which ``from_text`` reads back to an equal Hamiltonian."""
        return format_terms(self._terms)

    # -- algebra -------------------------------------------------------------------

    def simplify(self, atol: float = 0.0) -> Hamiltonian:
        """Merges equal labels (first occurrence order) and drops terms with |c| <= atol.

        The merged coefficients are the exact sums, correctly rounded. Keeps one
        identity term of coefficient 0 if nothing else is left.
        """
        atol = check_real(atol, "atol")
        if atol < 0.0:
            raise ValueError(f"atol must be >= 0, got {atol!r}")
        kept = [(label, c) for label, c in self._merged().items() if abs(c) > atol]
        return Hamiltonian(kept or [("I" * self._num_qubits, 0.0)])

    def __add__(self, other: object) -> Hamiltonian:
        if isinstance(other, Hamiltonian):
            if other.num_qubits != self.num_qubits:
                raise ValueError(
                    f"cannot add Hamiltonians on {self.num_qubits} and {other.num_qubits} qubits"
                )
            return Hamiltonian(self._terms + other._terms)
        if isinstance(other, bool) or not isinstance(other, numbers.Number):
            return NotImplemented
        s = _check_coeff(other, "scalar")
        # Adding 0 leaves H as it is, so that sum() can start from 0.
        if s == 0:
            return self
        return Hamiltonian((*self._terms, ("I" * self._num_qubits, s)))

    __radd__ = __add__

    def __sub__(self, other: object) -> Hamiltonian:
        if isinstance(other, Hamiltonian):
            return self + (-1.0) * other
        if isinstance(other, bool) or not isinstance(other, numbers.Number):
            return NotImplemented
        return self + (-_check_coeff(other, "scalar"))

    def __rsub__(self, other: object) -> Hamiltonian:
        if isinstance(other, bool) or not isinstance(other, numbers.Number):
            return NotImplemented
        return (-self) + other

    def __mul__(self, scalar: object) -> Hamiltonian:
        if isinstance(scalar, bool) or not isinstance(scalar, numbers.Number):
            return NotImplemented
        s = _check_coeff(scalar, "scalar")
        return Hamiltonian([(label, s * c) for label, c in self._terms])

    __rmul__ = __mul__

    def __truediv__(self, scalar: object) -> Hamiltonian:
        if isinstance(scalar, bool) or not isinstance(scalar, numbers.Number):
            return NotImplemented
        s = _check_coeff(scalar, "scalar")
        if s == 0:
            raise ZeroDivisionError("cannot divide a Hamiltonian by zero")
        return Hamiltonian([(label, c / s) for label, c in self._terms])

    def __neg__(self) -> Hamiltonian:
        return (-1.0) * self

    @overload
    def __matmul__(self, other: Hamiltonian) -> Hamiltonian: ...

    @overload
    def __matmul__(self, other: Any) -> np.ndarray: ...

    def __matmul__(self, other: Any) -> Hamiltonian | np.ndarray:
        """``H1 @ H2``: the product operator, simplified; ``H @ psi``: H applied to psi."""
        if not isinstance(other, Hamiltonian):
            return self.apply(other)
        if other.num_qubits != self.num_qubits:
            raise ValueError(
                f"cannot multiply Hamiltonians on {self.num_qubits} and {other.num_qubits} qubits"
            )
        terms = product_terms(self._terms, other._terms)
        return Hamiltonian(terms or [("I" * self._num_qubits, 0.0)])

    def adjoint(self) -> Hamiltonian:
        """H^dagger: the same words with conjugated coefficients (Pauli words are Hermitian)."""
        return Hamiltonian([(label, c.conjugate()) for label, c in self._terms])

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

    def as_linear_operator(self, threads: int | None = None) -> scipy.sparse.linalg.LinearOperator:
        """H as a SciPy ``LinearOperator`` of dtype complex128, matrix-free (needs SciPy).

        Products go through the compiled core on ``threads`` threads, so
        ``scipy.sparse.linalg.eigsh(H.as_linear_operator(), k=1, which="SA")``
        finds a ground state without building a matrix. The adjoint products
        use H^dagger (the conjugated coefficients).
        """
        core = self._core_hamiltonian()
        adjoint = self.adjoint()
        adjoint_core = core if adjoint._terms == self._terms else adjoint._core_hamiltonian()
        return _interop.linear_operator(core, adjoint_core, self.dimension, threads)

    def expectation(self, psi: Any, *, threads: int | None = None) -> Any:
        """<psi|H|psi> / <psi|psi>; real up to rounding when H is Hermitian.

        psi is a vector of 2**n amplitudes (the result is a complex number) or
        an array of shape (2**n, B), as for ``H @ psi`` (the result is a
        complex128 array of the B columns' values). No column may be zero.
        """
        states, batch = as_states(psi)
        num_threads = resolve_threads(threads)
        core = self._core_hamiltonian()
        check_call(core, states[0], num_threads, np.shape(psi) if batch else None)
        norms = [
            check_nonzero(state, f"psi[:, {b}]" if batch else "psi")
            for b, state in enumerate(states)
        ]
        values = [
            inner(state, _spinflux._apply(core, state, num_threads), num_threads) / norm2
            for state, norm2 in zip(states, norms)
        ]
        return np.array(values, dtype=np.complex128) if batch else values[0]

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
