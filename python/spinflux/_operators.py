"""Site-indexed operators: ``X(3)``, ``Z(0) @ Z(3)``, ``S("+", 2)``, and their sums.

A :class:`SiteOperator` keeps, per term, only the qubits it acts on, so its number
of qubits can stay open until it meets a :class:`Hamiltonian` or becomes one.
"""

from __future__ import annotations

import numbers
import operator
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Union, overload

from spinflux._checks import MAX_QUBITS, check_complex, check_num_qubits
from spinflux._hamiltonian import Hamiltonian
from spinflux._pauli import letter_product

__all__ = ["S", "SiteOperator", "X", "Y", "Z"]

#: A word: (qubit, letter) pairs with distinct qubits in increasing order; () is the identity.
Word = tuple[tuple[int, str], ...]
SiteTerm = tuple[Word, complex]
Number = Union[int, float, complex]


def check_qubit(qubit: object, name: str = "qubit") -> int:
    """A qubit index in [0, 62) as an int."""
    if isinstance(qubit, bool):
        raise TypeError(f"a {name} index must be an int, not bool: {qubit!r}")
    try:
        index = operator.index(qubit)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"a {name} index must be an int, not {type(qubit).__name__}: {qubit!r}"
        ) from None
    if not 0 <= index < MAX_QUBITS:
        raise ValueError(f"{name} {qubit!r} is out of range: qubits are 0 to {MAX_QUBITS - 1}")
    return index


def _is_scalar(value: object) -> bool:
    return not isinstance(value, bool) and isinstance(value, numbers.Number)


def _word_product(left: Word, right: Word) -> tuple[Word, complex]:
    """The product of two words as (word, phase)."""
    letters = dict(left)
    phase = 1.0 + 0j
    for qubit, letter in right:
        mine = letters.pop(qubit, None)
        if mine is None:
            letters[qubit] = letter
            continue
        product, factor = letter_product(mine, letter)
        phase *= factor
        if product != "I":
            letters[qubit] = product
    return tuple(sorted(letters.items())), phase


class SiteOperator:
    """A sum of products of single-qubit Pauli operators, indexed by qubit; immutable.

    Made by :func:`X`, :func:`Y`, :func:`Z` and :func:`S` and the algebra of
    :class:`Hamiltonian`: ``+``, ``-``, a number times or over it, a number
    added (that multiple of the identity), ``sum(...)`` over sites or bonds,
    ``A @ B`` (the product, simplified) and :meth:`adjoint`. Qubit k is letter
    k of a Pauli label, the most significant bit of the basis-state index for
    k = 0 (see the conventions page).

    **The number of qubits.** An operator either has a fixed number of qubits
    n, given by ``num_qubits=`` to one of its factors (or met as a
    :class:`Hamiltonian`), or leaves it open. Combining keeps the fixed n;
    two different fixed n, or a qubit at or above the fixed n, raise
    :class:`ValueError`. :meth:`to_hamiltonian` then uses the n given to it,
    else the fixed n, else the highest qubit + 1 (the inferred size). With a
    :class:`Hamiltonian` (``H + op``, ``op @ H``, ``H @ op``) the result is a
    :class:`Hamiltonian` on H's qubits.

    Parameters
    ----------
    terms : iterable of (tuple or mapping, complex) pairs
        Per term, its word, ``((qubit, letter), ...)`` or a ``{qubit: letter}``
        mapping with distinct qubits and letters I, X, Y, Z, and its
        coefficient.
    num_qubits : int, optional
        The fixed number of qubits; open by default.

    Raises
    ------
    TypeError
        A qubit is not an int or a coefficient not a number.
    ValueError
        No terms, a bad letter, a qubit named twice in a term, out of range or
        at or above ``num_qubits``.

    Examples
    --------
    >>> from spinflux import X, Z
    >>> op = 0.5 * Z(0) @ Z(3) + X(1)
    >>> op
    SiteOperator('0.5 Z0 Z3 + 1.0 X1')
    >>> op.to_hamiltonian()
    Hamiltonian.from_text('0.5*ZIIZ + 1.0*IXII')
    >>> print(op.to_hamiltonian(6))
    0.5*ZIIZII + 1.0*IXIIII
    >>> X(0) @ Z(0)
    SiteOperator('-1.0j Y0')
    >>> sum(Z(i) @ Z(i + 1) for i in range(3)).num_qubits is None
    True
    """

    __slots__ = ("_num_qubits", "_terms")

    # NumPy defers to these operators, so ``op @ array`` is refused, not broadcast.
    __array_ufunc__ = None

    def __init__(self, terms: Iterable[tuple[Any, Any]], num_qubits: int | None = None) -> None:
        """Builds the sum from ``(word, coefficient)`` pairs; a word is ``((qubit, letter), ...)``
        or a ``{qubit: letter}`` mapping (letters I are dropped)."""
        n = None if num_qubits is None else check_num_qubits(num_qubits)
        checked: list[SiteTerm] = []
        for word, coeff in terms:
            pairs = word.items() if isinstance(word, Mapping) else word
            letters: dict[int, str] = {}
            for qubit, letter in pairs:
                index = check_qubit(qubit)
                if letter not in ("I", "X", "Y", "Z"):
                    raise ValueError(f"letter {letter!r} on qubit {index} is not I, X, Y or Z")
                if index in letters:
                    raise ValueError(f"a term names qubit {index} twice")
                if n is not None and index >= n:
                    raise ValueError(f"qubit {index} is outside the operator's {n} qubits")
                letters[index] = letter
            letters = {q: letter for q, letter in letters.items() if letter != "I"}
            checked.append((tuple(sorted(letters.items())), check_complex(coeff, "a coefficient")))
        if not checked:
            raise ValueError("a SiteOperator needs at least one term")
        self._terms: tuple[SiteTerm, ...] = tuple(checked)
        self._num_qubits = n

    @classmethod
    def _of(cls, terms: Iterable[SiteTerm], num_qubits: int | None) -> SiteOperator:
        # Terms already checked: skip the constructor's checks.
        op = cls.__new__(cls)
        op._terms = tuple(terms)
        op._num_qubits = num_qubits
        return op

    # -- reading -------------------------------------------------------------------

    @property
    def terms(self) -> tuple[SiteTerm, ...]:
        """tuple: The ``(word, coefficient)`` pairs in order; a word is a tuple of
        ``(qubit, letter)`` pairs in increasing qubit order, ``()`` for the identity."""
        return self._terms

    @property
    def num_qubits(self) -> int | None:
        """int or None: The fixed number of qubits, or None while it is open."""
        return self._num_qubits

    @property
    def qubits(self) -> tuple[int, ...]:
        """tuple of int: The qubits some term acts on, in increasing order."""
        return tuple(sorted({q for word, _ in self._terms for q, _ in word}))

    def __len__(self) -> int:
        return len(self._terms)

    def __iter__(self) -> Iterator[SiteTerm]:
        return iter(self._terms)

    def to_hamiltonian(self, num_qubits: int | None = None) -> Hamiltonian:
        """The :class:`Hamiltonian` of the same terms, in order, on n qubits.

        Parameters
        ----------
        num_qubits : int, optional
            n. By default the operator's fixed number of qubits, or if it is
            open the highest qubit + 1 (1 for the identity alone).

        Returns
        -------
        Hamiltonian

        Raises
        ------
        ValueError
            ``num_qubits`` differs from the fixed number, or a qubit is at or
            above it.
        """
        n = self._size(None if num_qubits is None else check_num_qubits(num_qubits))
        if n is None:
            n = max(self.qubits, default=0) + 1
        labels = []
        for word, coeff in self._terms:
            letters = ["I"] * n
            for qubit, letter in word:
                letters[qubit] = letter
            labels.append(("".join(letters), coeff))
        return Hamiltonian(labels)

    def _size(self, n: int | None, other: str = "a Hamiltonian") -> int | None:
        """The fixed size that self and an operand of size n share, or a clear error."""
        if n is None:
            return self._num_qubits
        if self._num_qubits is not None and self._num_qubits != n:
            raise ValueError(
                f"cannot combine an operator on {self._num_qubits} qubits with {other} on {n}"
            )
        top = max(self.qubits, default=-1)
        if top >= n:
            raise ValueError(f"the operator acts on qubit {top}, outside {other} on {n} qubits")
        return n

    def __repr__(self) -> str:
        return f"SiteOperator({str(self)!r})"

    def __str__(self) -> str:
        """The sparse text, which :meth:`Hamiltonian.from_text` reads."""
        parts = []
        for k, (word, c) in enumerate(self._terms):
            literal = repr(c.real) if c.imag == 0 else (f"{c.imag!r}j" if c.real == 0 else repr(c))
            negative = literal.startswith("-")
            literal = literal.lstrip("-")
            text = " ".join([literal, *(f"{letter}{qubit}" for qubit, letter in word)])
            sign = "-" if negative else "+"
            parts.append((("-" if negative else "") if k == 0 else f" {sign} ") + text)
        return "".join(parts)

    def __eq__(self, other: object) -> bool:
        """Whether both are the same operator (summed coefficients of equal words) on the
        same fixed or open number of qubits. Compare with a Hamiltonian through
        :meth:`to_hamiltonian`."""
        if not isinstance(other, SiteOperator):
            return NotImplemented
        return self._num_qubits == other._num_qubits and self._operator() == other._operator()

    def __hash__(self) -> int:
        return hash((self._num_qubits, frozenset(self._operator().items())))

    def _operator(self) -> dict[Word, complex]:
        """{word: summed coefficient}, zeros left out: the operator itself."""
        merged: dict[Word, complex] = {}
        for word, c in self._terms:
            merged[word] = merged.get(word, 0j) + c
        return {w: c for w, c in merged.items() if c != 0}

    def _joint_size(self, other: SiteOperator) -> int | None:
        """The fixed size of a combination of self and other, or None if both are open."""
        if other._num_qubits is not None:
            return self._size(other._num_qubits, "an operator")
        if self._num_qubits is not None:
            return other._size(self._num_qubits, "an operator")
        return None

    # -- algebra -------------------------------------------------------------------

    @overload
    def __add__(self, other: Hamiltonian) -> Hamiltonian: ...

    @overload
    def __add__(self, other: SiteOperator | Number) -> SiteOperator: ...

    def __add__(self, other: object) -> Any:
        return self._add(other)

    def _add(self, other: object) -> Any:
        if isinstance(other, SiteOperator):
            return SiteOperator._of(self._terms + other._terms, self._joint_size(other))
        if isinstance(other, Hamiltonian):
            return self.to_hamiltonian(other.num_qubits) + other
        if not _is_scalar(other):
            return NotImplemented
        s = check_complex(other, "a scalar")
        # Adding 0 leaves the operator as it is, so that sum() can start from 0.
        if s == 0:
            return self
        return SiteOperator._of((*self._terms, ((), s)), self._num_qubits)

    @overload
    def __radd__(self, other: Hamiltonian) -> Hamiltonian: ...

    @overload
    def __radd__(self, other: SiteOperator | Number) -> SiteOperator: ...

    def __radd__(self, other: object) -> Any:
        if isinstance(other, Hamiltonian):
            return other + self.to_hamiltonian(other.num_qubits)
        return self._add(other)

    @overload
    def __sub__(self, other: Hamiltonian) -> Hamiltonian: ...

    @overload
    def __sub__(self, other: SiteOperator | Number) -> SiteOperator: ...

    def __sub__(self, other: object) -> Any:
        if isinstance(other, (SiteOperator, Hamiltonian)):
            return self._add(-other)
        if _is_scalar(other):
            return self._add(-check_complex(other, "a scalar"))
        return NotImplemented

    @overload
    def __rsub__(self, other: Hamiltonian) -> Hamiltonian: ...

    @overload
    def __rsub__(self, other: SiteOperator | Number) -> SiteOperator: ...

    def __rsub__(self, other: object) -> Any:
        if isinstance(other, Hamiltonian):
            return other + (-self).to_hamiltonian(other.num_qubits)
        if _is_scalar(other):
            return (-self)._add(other)
        return NotImplemented

    def __mul__(self, scalar: object) -> SiteOperator:
        if not _is_scalar(scalar):
            return NotImplemented
        s = check_complex(scalar, "a scalar")
        return SiteOperator._of([(w, s * c) for w, c in self._terms], self._num_qubits)

    __rmul__ = __mul__

    def __truediv__(self, scalar: object) -> SiteOperator:
        if not _is_scalar(scalar):
            return NotImplemented
        s = check_complex(scalar, "a scalar")
        if s == 0:
            raise ZeroDivisionError("cannot divide an operator by zero")
        return SiteOperator._of([(w, c / s) for w, c in self._terms], self._num_qubits)

    def __neg__(self) -> SiteOperator:
        return (-1.0) * self

    @overload
    def __matmul__(self, other: Hamiltonian) -> Hamiltonian: ...

    @overload
    def __matmul__(self, other: SiteOperator) -> SiteOperator: ...

    def __matmul__(self, other: object) -> Any:
        """``A @ B``: the product, equal words merged in order of first appearance, exact
        zeros left out; with a Hamiltonian, the Hamiltonian product on its qubits.

        Parameters
        ----------
        other : SiteOperator or Hamiltonian
            The right factor.

        Returns
        -------
        SiteOperator or Hamiltonian
            A :class:`Hamiltonian` if ``other`` is one.

        Raises
        ------
        ValueError
            Incompatible numbers of qubits.
        """
        if isinstance(other, Hamiltonian):
            return self.to_hamiltonian(other.num_qubits) @ other
        if not isinstance(other, SiteOperator):
            return NotImplemented
        n = self._joint_size(other)
        merged: dict[Word, complex] = {}
        for left, a in self._terms:
            for right, b in other._terms:
                word, phase = _word_product(left, right)
                merged[word] = merged.get(word, 0j) + a * b * phase
        terms = [(w, c) for w, c in merged.items() if c != 0]
        return SiteOperator._of(terms or [((), 0j)], n)

    def __rmatmul__(self, other: object) -> Any:
        if isinstance(other, Hamiltonian):
            return other @ self.to_hamiltonian(other.num_qubits)
        return NotImplemented

    def adjoint(self) -> SiteOperator:
        """The adjoint: the same words with conjugated coefficients.

        Returns
        -------
        SiteOperator
        """
        return SiteOperator._of([(w, c.conjugate()) for w, c in self._terms], self._num_qubits)


def _single(letter: str, qubit: object, num_qubits: int | None) -> SiteOperator:
    return SiteOperator([(((check_qubit(qubit), letter),), 1.0)], num_qubits)


def X(qubit: int, num_qubits: int | None = None) -> SiteOperator:
    """The Pauli operator X on one qubit (the Pauli convention: eigenvalues +-1).

    Parameters
    ----------
    qubit : int
        The qubit k, 0 to 61: letter k of a Pauli label (qubit 0 the most
        significant bit of the basis-state index).
    num_qubits : int, optional
        Fix the number of qubits n (see :class:`SiteOperator`); left open by
        default.

    Returns
    -------
    SiteOperator

    Raises
    ------
    TypeError
        ``qubit`` or ``num_qubits`` is not an int.
    ValueError
        ``qubit`` is negative, above 61, or not below ``num_qubits``.

    Examples
    --------
    >>> import spinflux
    >>> print(spinflux.X(1).to_hamiltonian(3))
    1.0*IXI
    """
    return _single("X", qubit, num_qubits)


def Y(qubit: int, num_qubits: int | None = None) -> SiteOperator:
    """The Pauli operator Y on one qubit; as :func:`X`.

    Parameters
    ----------
    qubit : int
        The qubit k, 0 to 61 (letter k of a Pauli label).
    num_qubits : int, optional
        Fix the number of qubits; left open by default.

    Returns
    -------
    SiteOperator
    """
    return _single("Y", qubit, num_qubits)


def Z(qubit: int, num_qubits: int | None = None) -> SiteOperator:
    """The Pauli operator Z on one qubit; as :func:`X`. ``Z |0> = |0>``: ``|0>`` is spin up.

    Parameters
    ----------
    qubit : int
        The qubit k, 0 to 61 (letter k of a Pauli label).
    num_qubits : int, optional
        Fix the number of qubits; left open by default.

    Returns
    -------
    SiteOperator
    """
    return _single("Z", qubit, num_qubits)


# S^a = sigma^a / 2; S^+ = S^x + i S^y = |0><1| raises |1> (down) to |0> (up).
_SPIN: dict[str, tuple[tuple[str, complex], ...]] = {
    "x": (("X", 0.5),),
    "y": (("Y", 0.5),),
    "z": (("Z", 0.5),),
    "+": (("X", 0.5), ("Y", 0.5j)),
    "-": (("X", 0.5), ("Y", -0.5j)),
}


def S(component: str, qubit: int, num_qubits: int | None = None) -> SiteOperator:
    """A spin-1/2 operator on one qubit (the spin convention: S = sigma / 2).

    ``S("z", k) = Z(k) / 2``, so ``|0>`` is spin up (S^z = +1/2);
    ``S("+", k) = (X(k) + 1j * Y(k)) / 2`` takes ``|1>`` to ``|0>``, and
    ``S("-", k)`` is its adjoint.

    Parameters
    ----------
    component : {"x", "y", "z", "+", "-"}
        Which operator.
    qubit : int
        The qubit k, 0 to 61 (letter k of a Pauli label).
    num_qubits : int, optional
        Fix the number of qubits; left open by default.

    Returns
    -------
    SiteOperator

    Raises
    ------
    ValueError
        An unknown ``component``, or a bad qubit as for :func:`X`.

    Examples
    --------
    >>> from spinflux import S
    >>> S("+", 0) @ S("-", 0)
    SiteOperator('0.5 + 0.5 Z0')
    """
    parts = _SPIN.get(component) if isinstance(component, str) else None
    if parts is None:
        raise ValueError(f"a spin component is one of 'x', 'y', 'z', '+', '-', not {component!r}")
    index = check_qubit(qubit)
    return SiteOperator([(((index, letter),), c) for letter, c in parts], num_qubits)
