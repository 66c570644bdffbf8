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
    check_num_qubits,
    check_real,
    resolve_threads,
)
from spinflux._pauli import product_terms
from spinflux._sector import Sector, Space
from spinflux._states import expectation_values
from spinflux._text import format_terms, is_sparse, parse_sparse_terms, parse_terms

if TYPE_CHECKING:
    import scipy.sparse
    import scipy.sparse.linalg

__all__ = ["Hamiltonian"]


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

    Terms keep the order and repetitions they were given in;
    :meth:`simplify` merges equal labels. Hamiltonians form an algebra as
    Qiskit's ``SparsePauliOp`` does: ``H1 + H2``, ``H - 0.5`` (a number is that
    multiple of the identity), ``2 * H``, ``H / 4``, ``sum([H1, H2, H3])``,
    ``H1 @ H2`` (the product, simplified; ``H @ psi`` applies H to a state) and
    :meth:`adjoint`. ``==`` compares the operators: the simplified sums, in any
    order of terms.

    Parameters
    ----------
    terms : iterable of (str, complex) pairs, or mapping of str to complex
        The ``(label, coefficient)`` pairs, or a ``{label: coefficient}``
        mapping. Every label has the same number of letters, n (at most 62);
        coefficients are finite numbers.

    Raises
    ------
    TypeError
        ``terms`` is a string (use :meth:`from_text`), a term is not a
        (label, coefficient) pair, a label is not a str or a coefficient not a
        number.
    ValueError
        No terms, a label with a letter other than I, X, Y, Z, labels of
        different lengths, a label longer than 62 letters, or a coefficient
        that is not finite.

    See Also
    --------
    X, Y, Z, S : Site operators, summed and multiplied into a SiteOperator.
    heisenberg, xxz, xy, tfim, j1j2 : Models on a lattice or graph.
    ising_chain, xxz_chain : Ready-made chains.
    TimeDependentHamiltonian : H(t) from constant Hamiltonians.

    Examples
    --------
    >>> from spinflux import Hamiltonian
    >>> H = Hamiltonian([("ZZ", -1.0), ("XI", 0.5), ("IX", 0.5)])
    >>> H.num_qubits, H.dimension, len(H)
    (2, 4, 3)
    >>> H == Hamiltonian.from_text("-1.0*ZZ + 0.5*XI + 0.5*IX")
    True
    >>> (H + H).simplify()
    Hamiltonian.from_text('-2.0*ZZ + 1.0*XI + 1.0*IX')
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
        if hasattr(terms, "to_hamiltonian"):
            raise TypeError(
                "Hamiltonian() takes (label, coefficient) pairs; "
                "use op.to_hamiltonian(num_qubits) for a site operator"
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
    def from_text(cls, text: str, *, num_qubits: int | None = None) -> Hamiltonian:
        """Parses a sum of dense labels, ``"1.0*ZZI + 0.5*XII - 0.2j*YYZ"``, or of
        qubit-indexed factors, ``"0.5 Z0 Z2 + X1"``.

        A term is an optional coefficient (and ``*``) followed by a label; a term
        without coefficient has coefficient 1. Coefficients are real or
        imaginary literals (``2``, ``-0.5``, ``1e-3``, ``0.2j``) or a complex
        literal in parentheses (``(1+2j)``). Terms are joined by ``+`` or ``-``.
        ``str(H)`` writes the dense form, which reads back to an equal
        Hamiltonian.

        In the sparse form (any letter followed by a digit) a label is a product
        of factors such as ``Z3`` (Z on qubit 3, letter 3 of the dense label),
        separated by spaces or ``*``; a coefficient alone is that multiple of
        the identity. The number of qubits is ``num_qubits``, or else the
        highest qubit named + 1. ``str(op)`` of a :class:`SiteOperator` writes
        this form.

        Parameters
        ----------
        text : str
            The sum.
        num_qubits : int, optional
            The number of qubits n. Dense labels must have n letters; sparse
            factors act on qubits below n. Inferred by default.

        Returns
        -------
        Hamiltonian

        Raises
        ------
        TypeError
            ``text`` is not a str.
        ValueError
            The text is not such a sum (the message names the place), mixes the
            two forms, names a qubit twice in a term or at or above
            ``num_qubits``, or its labels break the rules of the constructor.

        Examples
        --------
        >>> from spinflux import Hamiltonian
        >>> H = Hamiltonian.from_text("ZZ - 0.5*XI + (1+2j)*YY")
        >>> [label for label, _ in H.terms], H.terms[2][1]
        (['ZZ', 'XI', 'YY'], (1+2j))
        >>> print(H)
        1.0*ZZ - 0.5*XI + (1.0+2.0j)*YY
        >>> print(Hamiltonian.from_text("0.5 Z0 Z2 - X1"))
        0.5*ZIZ - 1.0*IXI
        >>> print(Hamiltonian.from_text("Z0 Z1 + 0.25", num_qubits=3))
        1.0*ZZI + 0.25*III
        """
        n = None if num_qubits is None else check_num_qubits(num_qubits)
        if isinstance(text, str) and is_sparse(text):
            sparse = parse_sparse_terms(text)
            # A sparse text names at least one qubit.
            top = max(q for factors, _ in sparse for q, _ in factors)
            n = top + 1 if n is None else n
            if top >= min(n, MAX_QUBITS):
                raise ValueError(
                    f"{text!r} names qubit {top}, outside "
                    + (f"num_qubits={n}" if num_qubits is not None else f"0..{MAX_QUBITS - 1}")
                )
            return cls(
                [("".join(dict(factors).get(k, "I") for k in range(n)), c) for factors, c in sparse]
            )
        H = cls(parse_terms(text))
        if n is not None and H.num_qubits != n:
            raise ValueError(f"the labels of {text!r} have {H.num_qubits} letters, not {n}")
        return H

    @classmethod
    def from_sparse_list(
        cls, terms: Iterable[tuple[str, Any, Any]], num_qubits: int
    ) -> Hamiltonian:
        """Converts Qiskit's sparse form ``[("ZZ", [0, 3], 0.5), ...]``, as
        ``SparsePauliOp.from_sparse_list`` reads it.

        The indices are Qiskit's qubits, counted from the right of a label (the
        least significant bit), so the result has the matrix of Qiskit's
        operator: Qiskit's qubit q is letter n-1-q here, the qubit that
        ``X(n - 1 - q)`` acts on. ``SparsePauliOp.to_sparse_list()`` gives this
        form back.

        Parameters
        ----------
        terms : iterable of (str, sequence of int, complex)
            Per term, its letters, the Qiskit qubit of each letter (distinct),
            and its coefficient; ``("", [], c)`` is c times the identity.
        num_qubits : int
            The number of qubits n.

        Returns
        -------
        Hamiltonian
            The terms in order.

        Raises
        ------
        TypeError
            A term is not such a triple, an index not an int.
        ValueError
            Letters and indices of different lengths, a qubit named twice or
            outside ``range(num_qubits)``, no terms, or a bad letter or
            coefficient as for the constructor.

        Examples
        --------
        >>> from spinflux import Hamiltonian
        >>> print(Hamiltonian.from_sparse_list([("ZX", [0, 3], 0.5), ("Y", [1], 2.0)], 4))
        0.5*XIIZ + 2.0*IIYI
        """
        return cls(_interop.sparse_list_terms(terms, check_num_qubits(num_qubits)))

    @classmethod
    def from_qiskit(cls, op: Any) -> Hamiltonian:
        """Converts a Qiskit ``SparsePauliOp`` (needs Qiskit).

        Qiskit's labels put qubit 0 rightmost, which is the least significant
        bit here too, so labels pass unchanged and the matrices agree.

        Parameters
        ----------
        op : qiskit.quantum_info.SparsePauliOp
            The operator.

        Returns
        -------
        Hamiltonian
            The same terms, in the same order.

        Raises
        ------
        TypeError
            ``op`` is not a ``SparsePauliOp``.
        ImportError
            Qiskit is not installed.
        """
        return cls(_interop.qiskit_terms(op))

    @classmethod
    def from_openfermion(cls, op: Any, n_qubits: int) -> Hamiltonian:
        """Converts an OpenFermion ``QubitOperator`` on ``n_qubits`` qubits (needs OpenFermion).

        OpenFermion's qubit 0 is the leftmost factor of its Kronecker products,
        so qubit k becomes letter k of the labels here (qubit 0 the most
        significant bit), and the matrices agree with ``get_sparse_operator``.

        Parameters
        ----------
        op : openfermion.QubitOperator
            The operator.
        n_qubits : int
            The number of qubits n, at least one more than the highest index in
            ``op``.

        Returns
        -------
        Hamiltonian

        Raises
        ------
        TypeError
            ``op`` is not a ``QubitOperator`` or ``n_qubits`` not an int.
        ValueError
            ``op`` has no terms, acts on a qubit outside ``range(n_qubits)``, or
            ``n_qubits`` is out of range.
        ImportError
            OpenFermion is not installed.
        """
        return cls(_interop.openfermion_terms(op, n_qubits))

    def to_qiskit(self) -> Any:
        """The same operator as a Qiskit ``SparsePauliOp`` (needs Qiskit).

        Labels pass unchanged (Qiskit's qubit 0 is the rightmost letter, the
        least significant bit here too), so the matrices agree; the terms keep
        their order and repetitions. :meth:`from_qiskit` reads it back.

        Returns
        -------
        qiskit.quantum_info.SparsePauliOp

        Raises
        ------
        ImportError
            Qiskit is not installed.
        """
        return _interop.to_qiskit(self._terms)

    def to_openfermion(self) -> Any:
        """The same operator as an OpenFermion ``QubitOperator`` (needs OpenFermion).

        Letter k of a label acts on OpenFermion's qubit k (its leftmost
        Kronecker factor is qubit 0), so ``get_sparse_operator(op, n)`` is
        :meth:`to_matrix`; equal labels are summed, as a ``QubitOperator`` does.
        :meth:`from_openfermion` reads it back with ``n_qubits=H.num_qubits``.

        Returns
        -------
        openfermion.QubitOperator

        Raises
        ------
        ImportError
            OpenFermion is not installed.
        """
        return _interop.to_openfermion(self._terms)

    # -- reading -------------------------------------------------------------------

    @property
    def num_qubits(self) -> int:
        """int: The number of qubits n; states have 2**n amplitudes."""
        return self._num_qubits

    @property
    def dimension(self) -> int:
        """int: 2**num_qubits, the length of a state vector."""
        return 1 << self._num_qubits

    @property
    def terms(self) -> tuple[Term, ...]:
        """tuple of (str, complex): The ``(label, coefficient)`` pairs, in order."""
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
        """The text form, which :meth:`from_text` reads back to an equal Hamiltonian."""
        return format_terms(self._terms)

    # -- algebra -------------------------------------------------------------------

    def simplify(self, atol: float = 0.0) -> Hamiltonian:
        """Merges equal labels and drops small terms.

        Parameters
        ----------
        atol : float, default 0.0
            Terms whose merged coefficient c has ``abs(c) <= atol`` are dropped.

        Returns
        -------
        Hamiltonian
            One term per distinct label, in the order of first appearance, with
            the exact sum of its coefficients, correctly rounded; one identity
            term of coefficient 0 if nothing else is left.

        Raises
        ------
        TypeError
            ``atol`` is not a real number.
        ValueError
            ``atol`` is negative or not finite.

        Examples
        --------
        >>> from spinflux import Hamiltonian
        >>> Hamiltonian([("XX", 1.0), ("ZZ", 1e-15), ("XX", 1.0)]).simplify(atol=1e-12)
        Hamiltonian.from_text('2.0*XX')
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
        """``H1 @ H2``, the product operator, simplified; ``H @ psi``, H applied to psi.

        Parameters
        ----------
        other : Hamiltonian, SiteOperator or array_like
            A Hamiltonian on the same qubits, a :class:`SiteOperator` (taken on
            H's qubits), or a state (or batch of states) as for :meth:`apply`.

        Returns
        -------
        Hamiltonian or numpy.ndarray
            The product, or H psi as :meth:`apply` gives it.

        Raises
        ------
        ValueError
            A Hamiltonian on a different number of qubits, or a bad state (see
            :meth:`apply`).
        """
        if not isinstance(other, Hamiltonian):
            # A site operator (spinflux.X(3), ...) takes H's qubits.
            to_hamiltonian = getattr(other, "to_hamiltonian", None)
            if to_hamiltonian is None:
                return self.apply(other)
            other = to_hamiltonian(self._num_qubits)
        if other.num_qubits != self.num_qubits:
            raise ValueError(
                f"cannot multiply Hamiltonians on {self.num_qubits} and {other.num_qubits} qubits"
            )
        terms = product_terms(self._terms, other._terms)
        return Hamiltonian(terms or [("I" * self._num_qubits, 0.0)])

    def adjoint(self) -> Hamiltonian:
        """H^dagger: the same words with conjugated coefficients (Pauli words are Hermitian).

        Returns
        -------
        Hamiltonian
        """
        return Hamiltonian([(label, c.conjugate()) for label, c in self._terms])

    # -- properties of the operator -------------------------------------------------

    @property
    def identity_coeff(self) -> complex:
        """complex: The summed coefficient of the all-identity labels, trace(H) / 2**n."""
        return sum((c for label, c in self._terms if set(label) == {"I"}), 0j)

    @property
    def norm_bound(self) -> float:
        """float: The summed moduli of the non-identity coefficients.

        A bound on the 2-norm of H without its identity part.
        """
        return math.fsum(abs(c) for label, c in self._terms if set(label) != {"I"})

    def is_hermitian(self) -> bool:
        """Whether H equals its adjoint: every distinct label has a real total coefficient.

        "Real" allows an imaginary part up to 1e-12 times the summed moduli of
        the non-identity terms (of all terms, for the identity label): the
        core's rule, the one its Hermitian-only propagators apply.

        Returns
        -------
        bool
        """
        return bool(self._core_hamiltonian()._is_hermitian())

    # -- acting on states -----------------------------------------------------------

    def apply(self, psi: Any, *, threads: int | None = None) -> np.ndarray:
        """H @ psi, matrix-free, as a new complex128 array.

        Parameters
        ----------
        psi : array_like
            A vector of 2**n amplitudes, or an array of shape (2**n, B) whose
            columns are multiplied one by one.
        threads : int or None, default None
            OpenMP threads, as for :func:`evolve`.

        Returns
        -------
        numpy.ndarray
            complex128, of psi's shape.

        Raises
        ------
        TypeError
            psi does not hold numbers, or ``threads`` is not an int or None.
        ValueError
            psi has the wrong shape or length, or a non-finite amplitude; a
            thread count below 1 (other than -1).
        """
        states, batch = as_states(psi)
        num_threads = resolve_threads(threads)
        core = self._core_hamiltonian()
        products = [_spinflux._apply(core, state, num_threads) for state in states]
        return np.stack(products, axis=1) if batch else products[0]

    def as_linear_operator(
        self, threads: int | None = None, *, sector: Sector | None = None, dtype: Any = None
    ) -> scipy.sparse.linalg.LinearOperator:
        """H as a SciPy ``LinearOperator`` of dtype complex128, matrix-free (needs SciPy).

        Products go through the compiled core, so
        ``scipy.sparse.linalg.eigsh(H.as_linear_operator(), k=1, which="SA")``
        finds a ground state without building a matrix. The adjoint products
        (``rmatvec``, ``H.as_linear_operator().H``) use H^dagger, the conjugated
        coefficients.

        Parameters
        ----------
        threads : int or None, default None
            OpenMP threads for each product, as for :func:`evolve`.
        sector : Sector, optional
            A :class:`Sector` that H conserves: the operator is then H
            restricted to it, and ``eigsh`` finds the lowest state of that
            sector.
        dtype : numpy.complex128 (default) or numpy.float64
            float64 for an H whose matrix is real (every coefficient real
            once the i of each Y letter is counted, such as the XXZ, Heisenberg
            and transverse-field Ising models; in a block also real
            characters: momentum 0 or n/2 (pi), any parity and flip): a real
            vector's product is then real, and ``eigsh`` runs SciPy's real
            symmetric Lanczos instead of its complex Arnoldi, several times
            faster at the same eigenvalues (eigenvectors real). A complex
            vector is still multiplied whole. ARPACK's own work between
            products is short BLAS calls: one BLAS thread
            (``threadpoolctl.threadpool_limits(1, "blas")`` around ``eigsh``)
            keeps an idle BLAS pool from spinning on the products' cores.

        Returns
        -------
        scipy.sparse.linalg.LinearOperator
            Of shape (2**n, 2**n), or (sector.dimension, sector.dimension).

        Raises
        ------
        TypeError, ValueError
            A bad ``threads`` or ``sector``, or an H that does not conserve
            the sector (naming a word that leaves it); a ``dtype`` other than
            the two, or float64 for a matrix that is not real (naming a term
            or the block).
        ImportError
            SciPy is not installed.

        Examples
        --------
        >>> import numpy as np
        >>> from scipy.sparse.linalg import eigsh
        >>> import spinflux
        >>> H = spinflux.ising_chain(8, h=1.0, periodic=True)
        >>> energy, ground = eigsh(H.as_linear_operator(), k=1, which="SA")
        >>> bool(np.isclose(energy[0], np.linalg.eigvalsh(H.to_matrix())[0]))
        True

        In a real block, the real path:

        >>> B = spinflux.Sector(8, momentum=0, parity=1, flip=1)
        >>> real = H.as_linear_operator(sector=B, dtype=np.float64)
        >>> bool(np.isclose(eigsh(real, k=1, which="SA")[0][0], energy[0]))
        True
        """
        real = self._real_operator(dtype)
        adjoint = self.adjoint()
        same = adjoint._terms == self._terms
        if sector is not None:
            space = Space(sector)
            core = space.operator(self)
            if real and sector._block is not None and not sector._block._real_characters():
                raise ValueError(
                    f"dtype float64 needs a real matrix, but {sector._describe()} has complex "
                    "characters: only momentum 0 or n/2 (pi) gives a real block (use complex128)"
                )
            adjoint_core = core if same else space.operator(adjoint, "H^dagger")
            return _interop.linear_operator(
                core, adjoint_core, sector.dimension, threads, _spinflux._apply, real
            )
        core = self._core_hamiltonian()
        adjoint_core = core if same else adjoint._core_hamiltonian()
        return _interop.linear_operator(
            core, adjoint_core, self.dimension, threads, _spinflux._apply, real
        )

    def _real_operator(self, dtype: Any) -> bool:
        """Whether as_linear_operator's dtype asks for the real path (refused for a matrix
        that is not real)."""
        try:
            kind = None if dtype is None else np.dtype(dtype)
        except TypeError:
            kind = np.dtype(np.int8)
        if kind is None or kind == np.complex128:
            return False
        if kind != np.float64:
            raise TypeError(f"dtype must be numpy.complex128 or numpy.float64, not {dtype!r}")
        for label, c in self._operator().items():
            # The word's matrix elements are c times a sign, times i per Y letter.
            element = c * 1j ** (label.count("Y") % 4)
            if element.imag != 0.0:
                raise ValueError(
                    f"dtype float64 needs a real matrix, but the term {label!r} with the "
                    f"coefficient {c} has matrix elements {element} (use complex128)"
                )
        return True

    def expectation(self, psi: Any, *, threads: int | None = None) -> Any:
        """The expectation value <psi|H|psi> / <psi|psi>.

        Parameters
        ----------
        psi : array_like
            A state of 2**n amplitudes, or an array of shape (2**n, B) of B states,
            one per column, as for ``H @ psi``; need not be normalised.
        threads : int or None, default None
            OpenMP threads, as for :func:`evolve`.

        Returns
        -------
        complex or numpy.ndarray
            A complex number for a vector, a complex128 array of the B columns'
            values for a batch; real up to rounding when H is Hermitian.

        Raises
        ------
        TypeError
            psi does not hold numbers, or a bad ``threads``.
        ValueError
            psi has the wrong shape or length, a zero column or a non-finite
            amplitude.

        Examples
        --------
        >>> import spinflux
        >>> H = spinflux.Hamiltonian([("ZI", 1.0), ("IX", 2.0)])
        >>> H.expectation(spinflux.product_state("0+"))
        (3+0j)
        """
        states, batch = as_states(psi)
        num_threads = resolve_threads(threads)
        core = self._core_hamiltonian()
        check_call(core, states[0], np.shape(psi) if batch else None)
        for b, state in enumerate(states):
            check_nonzero(state, f"psi[:, {b}]" if batch else "psi")
        values = [expectation_values(state, [core], num_threads)[0] for state in states]
        return np.array(values, dtype=np.complex128) if batch else values[0]

    def to_matrix(self) -> np.ndarray:
        """The dense 2**n x 2**n complex matrix, for small n (tests, checks); needs SciPy.

        Returns
        -------
        numpy.ndarray
            complex128, of shape (2**n, 2**n).
        """
        dense: np.ndarray = self.to_sparse().toarray()
        return dense

    def to_sparse(self) -> scipy.sparse.csr_array:
        """The matrix as a SciPy CSR array (needs SciPy); repeated labels are summed.

        Returns
        -------
        scipy.sparse.csr_array
            complex128, of shape (2**n, 2**n).
        """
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
