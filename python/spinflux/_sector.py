"""Magnetisation sectors: the states with a fixed number of ones, and moving states in and out."""

from __future__ import annotations

import numbers
import threading
from collections.abc import Iterator, Sequence
from typing import Any, Protocol

import numpy as np

import _spinflux
from spinflux import _schmidt, _symmetry
from spinflux._checks import as_state, default_threads

__all__ = ["Sector", "blocks"]


class Operand(Protocol):
    """What a space needs of a Hamiltonian (a spinflux.Hamiltonian): its qubits and its
    core Hamiltonian. Named by what is used, so that sectors sit below the algebra."""

    @property
    def num_qubits(self) -> int: ...

    def _core_hamiltonian(self) -> _spinflux._Hamiltonian: ...


# The operators whose many products go through a block's kept matrix elements.
_KEEPING = ("the Hamiltonian", "H^dagger")


def _check_count(value: object, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}: {value!r}")
    return int(value)


class Sector:
    """The states of n qubits with exactly ``ones`` ones: a U(1) (magnetisation) sector,
    or a block of lattice symmetries in it (or in the full space).

    A Hamiltonian that commutes with the total magnetisation sum_i Z_i (XXZ
    and Heisenberg chains, XY models, random Z fields, hard-core bosons) maps
    the sector into itself, so a state in it can be evolved with C(n, ones)
    amplitudes instead of 2**n. Sum Z_i is n - 2 * ones on the sector.

    A sector state is a vector of ``dimension`` amplitudes, element i that of
    the basis state ``states[i]``; as everywhere, qubit 0 (letter 0 of a
    Pauli label, character 0 of a product state) is the most significant bit
    of a basis state's index.

    **Symmetry blocks.** With ``momentum``, ``parity``, ``flip`` or
    ``symmetries`` the space is one block of a group G of lattice symmetries
    (site permutations, each possibly times the spin flip prod_i X_i) with a
    one-dimensional character chi: the states with g psi = chi(g) psi for
    every g in G. Its basis states are
    ``|r~> = sum_g conj(chi(g)) g|r> / sqrt(S_r |G|)``, one per orbit
    representative r (the orbit's smallest basis state) on which they do not
    cancel, S_r the elements that leave r as it is; ``states`` holds the
    representatives. A permutation p moves the value of qubit i to qubit
    p[i]; the translation moves qubit i to i + 1 (mod n), the reflection i to
    n - 1 - i. A Hamiltonian (and every observable) must commute with G: the
    block's operators refuse, naming a word, one that does not. The
    reflection does not commute with the translation, so together they need
    momentum 0 or n/2 (pi).

    Parameters
    ----------
    n : int
        The number of qubits, 1 <= n <= 48.
    ones : int, optional
        The number of ones of every basis state of the sector, 0 <= ones <= n.
        Needed unless a symmetry is given; with the spin flip it must be n/2.
    momentum : int, optional
        m: the block where the translation has the eigenvalue
        exp(2 pi i m / n) (momentum k = 2 pi m / n).
    parity : {+1, -1}, optional
        The eigenvalue of the reflection.
    flip : {+1, -1}, optional
        The eigenvalue of the spin flip prod_i X_i.
    symmetries : list of tuple, optional
        More generators, each a pair ``(permutation, character)``: a
        permutation of the n qubits (a list of n site numbers) and its
        eigenvalue in the block (a root of unity of the
        permutation's order), such as the two translations of a periodic
        square lattice. Named "symmetry 0", "symmetry 1", ... in messages.
    keep_bytes : int, optional
        The most memory a block's Hamiltonian may take to keep its matrix
        elements, formed once on its first use, so that each product only
        reads them (default 2**30, 1 GiB); above it they are formed again in
        every product, several times slower. The kept elements take about 12
        bytes each where the block's matrix is real (real coefficients,
        momentum 0 or n/2), 20 otherwise, plus 20 bytes per state. 0 never
        keeps them. Results are the same bits either way. No effect on a U(1)
        sector, whose products need no elements.

    Raises
    ------
    TypeError
        ``n``, ``ones`` or ``keep_bytes`` is not an int (a bool or a float such
        as 4.0 is not), or neither ``ones`` nor a symmetry is given.
    ValueError
        ``n`` or ``ones`` is out of range (named, with the range), a negative
        ``keep_bytes``; a
        permutation that is not one, a character that is not a root of unity of
        its generator's order, characters that disagree (momentum 1 with a
        parity), the spin flip away from half filling.

    See Also
    --------
    evolve, correlation, entanglement_entropy : Take the sector as ``sector=``.
    evolve_imaginary, thermal, spectral_function, density_of_states : As well.
    Hamiltonian.as_linear_operator : H restricted to a sector, for ``eigsh``.

    Examples
    --------
    >>> import numpy as np
    >>> import spinflux
    >>> S = spinflux.Sector(4, ones=2)
    >>> S.dimension, S.magnetisation
    (6, 0)
    >>> S.states.tolist()
    [3, 5, 6, 9, 10, 12]
    >>> H = spinflux.xxz_chain(4, delta=0.5)
    >>> psi = spinflux.evolve(H, S.product_state("0101"), 1.0, sector=S)
    >>> full = spinflux.evolve(H, spinflux.product_state("0101"), 1.0)
    >>> bool(np.allclose(S.embed(psi), full))
    True

    The zero-momentum, even block of the Heisenberg ring at half filling:

    >>> ring = spinflux.xxz_chain(8, delta=1.0, periodic=True)
    >>> B = spinflux.Sector(8, ones=4, momentum=0, parity=1, flip=1)
    >>> B.dimension
    7
    >>> block = ring.as_linear_operator(sector=B) @ np.eye(B.dimension)
    >>> energies = np.linalg.eigvalsh(block)
    >>> bool(np.isclose(energies[0], np.linalg.eigvalsh(ring.to_matrix())[0]))
    True
    """

    def __init__(
        self,
        n: int,
        *,
        ones: int | None = None,
        momentum: int | None = None,
        parity: int | None = None,
        flip: int | None = None,
        symmetries: Any = None,
        keep_bytes: int | None = None,
    ) -> None:
        n = _check_count(n, "n")
        ones = None if ones is None else _check_count(ones, "ones")
        if keep_bytes is not None:
            keep_bytes = _check_count(keep_bytes, "keep_bytes")
            if keep_bytes < 0:
                raise ValueError(f"keep_bytes must be 0 or more, got {keep_bytes}")
        self._keep_bytes = keep_bytes
        self._n = n
        self._ones = ones
        self._operators: dict[tuple[int, bool], tuple[Operand, _spinflux._Operator]] = {}
        self._lock = threading.Lock()
        self._generators = _symmetry.generators(n, momentum, parity, flip, symmetries)
        self._symmetry_args = (momentum, parity, flip, _symmetry.frozen(symmetries))
        self._block: _spinflux._SymmetricBasis | None = None
        if not self._generators:
            if ones is None:
                raise TypeError(
                    "ones must be an int, not NoneType: None (a Sector needs ones=, or a "
                    "symmetry: momentum=, parity=, flip= or symmetries=)"
                )
            self._core = _spinflux._U1Basis(n, ones)
            return
        if n < 1 or n > 48:
            # As the U(1) sector words it.
            _spinflux._U1Basis(n, 0)
        self._block = _spinflux._SymmetricBasis(n, ones, self._generators, default_threads())

    @property
    def num_qubits(self) -> int:
        """n."""
        return self._n

    @property
    def ones(self) -> int | None:
        """The number of ones of every state (None for a block without one)."""
        return self._ones

    @property
    def dimension(self) -> int:
        """C(n, ones), or the block's number of representatives: the number of amplitudes
        of a state of this space."""
        if self._block is not None:
            return int(self._block._dimension())
        return int(self._core._dimension())

    @property
    def magnetisation(self) -> int | None:
        """Sum of Z_i on the sector: n - 2 * ones (None without a number of ones)."""
        return None if self._ones is None else self._n - 2 * self._ones

    @property
    def symmetric(self) -> bool:
        """Whether this is a block of lattice symmetries."""
        return self._block is not None

    @property
    def group_order(self) -> int:
        """``|G|``, the number of symmetry elements (1 for a plain sector)."""
        return 1 if self._block is None else int(self._block._order())

    @property
    def states(self) -> np.ndarray:
        """The basis states (a block's representatives), as increasing indices of the full
        space (int64, a new array)."""
        if self._block is not None:
            return self._block._states().view(np.int64)
        return self._core._states(default_threads()).view(np.int64)

    def index_of(self, state: Any) -> Any:
        """The position of a basis state (or of each of an array of them) in the sector.

        Parameters
        ----------
        state : int or array_like of int
            Basis states as indices of the full space.

        Returns
        -------
        int or numpy.ndarray
            An int for an int, else an int64 array of the same shape (empty for
            an empty list or array).

        Raises
        ------
        TypeError
            ``state`` does not hold integers.
        ValueError
            A state that is not in the sector (named).
        """
        array = np.asarray(state)
        if array.size == 0 and array.ndim > 0:
            # No states to look up (numpy makes [] a float64 array): none is missing.
            return np.zeros(array.shape, dtype=np.int64)
        if array.dtype.kind == "O" and all(
            isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))
            for v in array.ravel()
        ):
            # Python ints beyond 64 bits: states outside every sector, named below.
            array = np.array([int(v) for v in array.ravel()], dtype=object).reshape(array.shape)
        elif array.dtype.kind not in "iu":
            raise TypeError(f"states are integers, not {array.dtype}: {state!r}")
        flat = array.ravel()
        if flat.min() < 0 or flat.max() >= 2**self._n:
            bad = next(v for v in flat if v < 0 or v >= 2**self._n)
            raise ValueError(f"the state {int(bad)} is not in {self._describe()}")
        flat = np.ascontiguousarray(flat, dtype=np.uint64)
        if self._block is not None:
            found = _symmetry.index_of(self._block, flat, self._describe())
            index = found.reshape(array.shape)
            return int(index) if array.ndim == 0 else index
        index = self._core._index_of(flat).view(np.int64).reshape(array.shape)
        return int(index) if array.ndim == 0 else index

    def embed(self, psi: Any, into: Sector | None = None) -> np.ndarray:
        """The full-space vector of a sector state, zero outside the sector.

        A block state becomes ``sum_r psi_r |r~>`` (see the class's notes).

        Parameters
        ----------
        psi : array_like
            A sector state, ``dimension`` amplitudes.
        into : Sector, optional
            For a block with a number of ones: its U(1) sector
            (``Sector(n, ones=ones)``), to get the amplitudes there instead
            of the full space's.

        Returns
        -------
        numpy.ndarray
            complex128, 2**n amplitudes (``into.dimension`` with ``into``).

        Raises
        ------
        ValueError
            psi does not have ``dimension`` amplitudes or has a non-finite one;
            ``into`` is not this block's U(1) sector.
        """
        state = self._sector_state(psi)
        if into is not None:
            if (
                not isinstance(into, Sector)
                or into._block is not None
                or self._block is None
                or (into._n, into._ones) != (self._n, self._ones)
            ):
                raise ValueError(
                    f"into must be the U(1) sector of {self!r}, Sector({self._n}, "
                    f"ones={self._ones}), got {into!r}"
                )
            return self._block._embed(state, True, default_threads())
        if self._block is not None:
            return self._block._embed(state, False, default_threads())
        return self._core._embed(state, default_threads())

    def project(self, psi: Any) -> np.ndarray:
        """The sector's amplitudes of a full-space state (the rest is dropped).

        For a block, ``<r~|psi>`` for each representative; psi may also be a
        state of the block's U(1) sector (``C(n, ones)`` amplitudes). The
        weight that falls outside is ``|psi|^2 - |project(psi)|^2`` (the basis
        is orthonormal).

        Parameters
        ----------
        psi : array_like
            A full-space state, 2**n amplitudes.

        Returns
        -------
        numpy.ndarray
            complex128, ``dimension`` amplitudes, a new array.

        Raises
        ------
        ValueError
            psi does not have 2**n amplitudes or has a non-finite one.
        """
        state = as_state(psi)
        if self._block is not None:
            from_ones = self._ones is not None and len(state) != 2**self._n
            return self._block._project(state, from_ones, default_threads())
        return self._core._project(state, default_threads())

    def product_state(self, pattern: str) -> np.ndarray:
        """The sector state of the basis state given by one ``0`` or ``1`` per qubit.

        ``Sector(4, ones=2).product_state("0101")`` is the Neel state; the
        leftmost character is qubit 0, the most significant bit.

        Parameters
        ----------
        pattern : str
            n characters ``0`` or ``1``, ``ones`` of them ``1``.

        Returns
        -------
        numpy.ndarray
            complex128, ``dimension`` amplitudes, one of them 1.

        Raises
        ------
        TypeError
            ``pattern`` is not a str.
        ValueError
            A pattern of the wrong length, with other characters, or with
            another number of ones.
        """
        index, value = self._product_entry(pattern)
        psi = np.zeros(self.dimension, dtype=np.complex128)
        psi[index] = value
        return psi

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Sector):
            return NotImplemented
        return (self._n, self._ones, self._symmetry_args) == (
            other._n,
            other._ones,
            other._symmetry_args,
        )

    def __hash__(self) -> int:
        return hash((Sector, self._n, self._ones, self._symmetry_args))

    def __repr__(self) -> str:
        parts = [str(self._n)]
        if self._ones is not None:
            parts.append(f"ones={self._ones}")
        names = ("momentum", "parity", "flip", "symmetries")
        for name, value in zip(names, self._symmetry_args):
            if value is not None:
                parts.append(f"{name}={value!r}")
        if self._keep_bytes is not None:
            parts.append(f"keep_bytes={self._keep_bytes}")
        return f"Sector({', '.join(parts)})"

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # A sector is its counts and symmetries: copies and pickles rebuild the basis (and
        # start with no operators of their own). The memory setting travels with it.
        return (_sector_of, (self._n, self._ones, *self._symmetry_args, self._keep_bytes))

    # -- for the package's own use ----------------------------------------------------

    def _product_part(self, pattern: str, share: float) -> np.ndarray:
        """The block's part of the product state ``pattern`` whose share of it is share (see
        _symmetry.pattern_share): a multiple of the basis state of its orbit for 0 and 1, and
        for + alone, 2**(-n/2) times the square root of each orbit's size."""
        if set(pattern) == {"+"}:
            assert self._block is not None
            sizes = self._block._order() / self._block._norm_counts().astype(np.float64)
            part: np.ndarray = np.sqrt(sizes * 2.0**-self._n).astype(np.complex128)
        else:
            part = self.product_state(pattern) * np.sqrt(share)
        return part

    def _describe(self) -> str:
        return f"{self!r} (dimension {self.dimension})"

    def _product_entry(self, pattern: object) -> tuple[int, complex]:
        """The one non-zero amplitude of product_state(pattern): (index, value), checked
        as product_state words it (for states split over ranks, made without the vector)."""
        if not isinstance(pattern, str):
            raise TypeError(f"product_state needs a str, not {type(pattern).__name__}")
        if len(pattern) != self._n or set(pattern) - {"0", "1"}:
            raise ValueError(
                f"a basis state of {self._describe()} is {self._n} characters 0 or 1, "
                f"got {pattern!r}"
            )
        if self._ones is not None and pattern.count("1") != self._ones:
            raise ValueError(
                f"{pattern!r} has {pattern.count('1')} ones, not the sector's {self._ones}"
            )
        if self._block is not None:
            return _symmetry.product_entry(self._block, int(pattern, 2), self._describe(), pattern)
        return self.index_of(int(pattern, 2)), 1.0 + 0j

    def _sector_state(self, psi: Any) -> np.ndarray:
        state = as_state(psi)
        if len(state) != self.dimension:
            raise ValueError(
                f"psi has length {len(state)}, but {self._describe()} needs length {self.dimension}"
            )
        return state

    def _restrict(
        self, core: _spinflux._Hamiltonian, what: str, keep: bool = True
    ) -> _spinflux._Operator:
        """The core operator of a core Hamiltonian in this sector or block (refused, naming
        what, unless it conserves the ones and commutes with the block's symmetries). keep:
        a block's operator keeps its matrix elements where they fit in keep_bytes (for the
        many products of a propagation); without it they are formed in every product."""
        if self._block is not None:
            limit: dict[str, int] = {}
            if not keep or self._keep_bytes is not None:
                limit["keep_bytes"] = self._keep_bytes if keep and self._keep_bytes else 0
            return _spinflux._SymmetricOperator(
                core, self._block, what, num_threads=default_threads(), **limit
            )
        return _spinflux._SectorOperator(core, self._core, what)

    def _operator(self, hamiltonian: Operand, what: str) -> _spinflux._Operator:
        """H restricted to the sector, refused (naming ``what``) unless H conserves the ones.

        Kept per Hamiltonian object while it lives, so repeated calls build it once. In a
        block, the Hamiltonian (and its adjoint) keep their matrix elements; observables and
        a correlation's operators, applied a few times, do not.
        """
        keep = what in _KEEPING
        key = (id(hamiltonian), keep)
        with self._lock:
            cached = self._operators.get(key)
            if cached is not None and cached[0] is hamiltonian:
                return cached[1]
        if hamiltonian.num_qubits != self._n:
            raise ValueError(
                f"{what} acts on {hamiltonian.num_qubits} qubits, {self!r} on {self._n}"
            )
        op = self._restrict(hamiltonian._core_hamiltonian(), what, keep)
        with self._lock:
            # A block's operators may hold up to 1 GiB each: few of them stay.
            if len(self._operators) > (4 if self._block is not None else 64):
                self._operators.clear()
            self._operators[key] = (hamiltonian, op)
        return op

    def _schmidt_probabilities(
        self,
        state: np.ndarray,
        qubits: tuple[int, ...],
        small_squares: bool = False,
        threads: int | None = None,
    ) -> np.ndarray:
        """The squared Schmidt values of a sector state between qubits and the rest, from one
        decomposition per block of the subsystem's number of ones (no full-space vector);
        small_squares: see _schmidt.probabilities; threads: the core's (None: the default)."""
        mask = sum(1 << (self._n - 1 - q) for q in qubits)
        count = default_threads() if threads is None else threads
        if self._block is not None:
            return _symmetry.schmidt_probabilities(
                self._block, self._ones, state, qubits, small_squares, count
            )
        blocks = self._core._schmidt_blocks(state, mask, count)
        values = [_schmidt.probabilities(b, small_squares) for b in blocks]
        p: np.ndarray = np.concatenate(values) if values else np.zeros(0)
        return p


def _sector_of(
    n: int,
    ones: int | None,
    momentum: int | None = None,
    parity: int | None = None,
    flip: int | None = None,
    symmetries: Any = None,
    keep_bytes: int | None = None,
) -> Sector:
    """Sector(n, ones=ones, ...), for unpickling."""
    return Sector(
        n,
        ones=ones,
        momentum=momentum,
        parity=parity,
        flip=flip,
        symmetries=symmetries,
        keep_bytes=keep_bytes,
    )


def blocks(
    n: int,
    *,
    ones: int | None = None,
    momentum: bool = False,
    parity: bool = False,
    flip: bool = False,
    symmetries: Sequence[Sequence[int]] | None = None,
) -> Iterator[Sector]:
    """Every block of a choice of symmetries: the sectors whose spaces together make the
    U(1) sector (or the full space), each state in exactly one of them.

    The keywords are ``Sector``'s, each symmetry switched on instead of given
    its eigenvalue: ``momentum=True`` gives the ring's n momenta, ``parity``
    and ``flip`` both signs. The reflection does not commute with the
    translation, so with both the blocks are momentum 0 and n/2 (pi) with each
    parity, and every other momentum without one (the reflection maps it to
    the opposite momentum, whose block has the same spectrum). Blocks without
    states (the characters cancel on every orbit) are left out.

    The blocks come one at a time, in increasing momentum, then parity +1
    before -1, then the characters of ``symmetries``, then flip +1 before -1,
    so that only the one in use holds its basis; ``list(blocks(...))`` keeps
    them all. The arguments are checked (as ``Sector`` checks them) by the
    call, before the first block is built.

    Parameters
    ----------
    n : int
        The number of qubits.
    ones : int, optional
        The number of ones of every state (with ``flip``, n/2), or none.
    momentum : bool
        The momenta m = 0 ... n - 1 of the ring's translation.
    parity : bool
        The eigenvalues +1 and -1 of the reflection.
    flip : bool
        The eigenvalues +1 and -1 of the spin flip.
    symmetries : list of sequence of int, optional
        More site permutations (each a list of n site numbers, as in
        ``Sector``'s ``symmetries``), which commute with each other and with
        the named symmetries; every consistent choice of their characters (roots
        of unity of each permutation's order) is a block, such as the momenta
        (kx, ky) of a torus's two translations.

    Returns
    -------
    iterable of Sector
        The non-empty blocks, each as ``Sector(n, ones=..., momentum=m,
        parity=..., flip=..., symmetries=[(perm, character), ...])``.

    Raises
    ------
    TypeError
        A switch that is not a bool; the arguments of ``Sector``.
    ValueError
        Two permutations that do not commute (other than the translation and
        the reflection), named; the arguments of ``Sector``.

    Examples
    --------
    >>> import spinflux
    >>> found = list(spinflux.blocks(6, ones=3, momentum=True, parity=True, flip=True))
    >>> sum(S.dimension for S in found)
    20
    >>> found[0]
    Sector(6, ones=3, momentum=0, parity=1, flip=1)
    """
    switches = {"momentum": momentum, "parity": parity, "flip": flip}
    for name, value in switches.items():
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(
                f"{name} must be True or False to list blocks, not {type(value).__name__}: "
                f"{value!r} (Sector({name}=...) gives one block)"
            )
    extra = [] if symmetries is None else list(symmetries)
    if not (momentum or parity or flip or extra):
        return iter([Sector(n, ones=ones)])
    # The block of trivial characters exists for every group: building it checks the
    # arguments.
    first = Sector(
        n,
        ones=ones,
        momentum=0 if momentum else None,
        parity=1 if parity else None,
        flip=1 if flip else None,
        symmetries=[(p, 1) for p in extra] if extra else None,
    )
    keywords = block_keywords(n, momentum, parity, flip, extra)

    def build() -> Iterator[Sector]:
        for k, kw in enumerate(keywords):
            block = first if k == 0 else Sector(n, ones=ones, **kw)
            if block.dimension:
                yield block

    return build()


def block_keywords(
    n: int, momentum: bool, parity: bool, flip: bool, extra: Sequence[Sequence[int]]
) -> list[dict[str, Any]]:
    """The Sector keywords of every block of blocks() (the arguments valid, as Sector
    checks them), in its order, the trivial characters first; no basis is built."""
    named: list[tuple[str, tuple[int, ...]]] = []
    if momentum:
        named.append(("the translation", tuple((i + 1) % n for i in range(n))))
    if parity:
        named.append(("the reflection", tuple(n - 1 - i for i in range(n))))
    named += [(f"symmetry {k}", tuple(int(s) for s in p)) for k, p in enumerate(extra)]
    for a in range(len(named)):
        for b in range(a):
            pair = {named[a][0], named[b][0]}
            if pair != {"the translation", "the reflection"} and not _symmetry.commute(
                named[a][1], named[b][1]
            ):
                raise ValueError(
                    f"{named[b][0]} and {named[a][0]} do not commute: their blocks are not "
                    "one-dimensional characters of the group"
                )
    perms = [p for _, p in named]
    choices = [tuple(js) for js in _symmetry.characters(perms)]
    if momentum and parity:
        # Away from 0 and pi the momenta have no parity: the blocks of the translations
        # (and the other symmetries) alone, the reflection's character left out.
        alone = [p for name, p in named if name != "the reflection"]
        for js in _symmetry.characters(alone):
            if 2 * js[0] % n:
                choices.append((js[0], -1, *js[1:]))
        choices.sort(key=lambda js: (js[0], js[1] < 0, js[1], js[2:]))
    given = list(
        zip(perms[len(named) - len(extra) :], _symmetry.orders(perms)[len(named) - len(extra) :])
    )
    out = []
    for js in choices:
        keywords: dict[str, Any] = {}
        rest = list(js)
        if momentum:
            keywords["momentum"] = rest.pop(0)
        if parity:
            j = rest.pop(0)
            keywords["parity"] = None if j < 0 else (1, -1)[j]
        if extra:
            keywords["symmetries"] = [
                (list(p), _symmetry.momentum_character(o, j)) for (p, o), j in zip(given, rest)
            ]
        for f in (1, -1) if flip else (None,):
            out.append({**keywords, "flip": f})
    return out


class Space:
    """Where the states of a call live, the full space or a sector: every operator of the
    call goes through ``operator`` (or ``restrict`` for a core Hamiltonian built on the way),
    which refuses one that leaves the sector; the core's entries take any operator."""

    def __init__(self, sector: Sector | None = None) -> None:
        if sector is not None and not isinstance(sector, Sector):
            raise TypeError(f"sector must be a spinflux.Sector, not {type(sector).__name__}")
        self.sector = sector
        self._restricted: dict[int, tuple[_spinflux._Hamiltonian, _spinflux._Operator]] = {}

    def operator(self, hamiltonian: Operand, what: str = "the Hamiltonian") -> _spinflux._Operator:
        """The core operator of H in this space."""
        if self.sector is None:
            return hamiltonian._core_hamiltonian()
        return self.sector._operator(hamiltonian, what)

    def observable(self, hamiltonian: Operand, what: str) -> _spinflux._Operator | Embedded:
        """What measures an observable in this space: its core operator, or in a block of
        a group it does not commute with, its measurement on the embedded state."""
        if self.sector is None or self.sector._block is None:
            return self.operator(hamiltonian, what)
        try:
            return self.sector._operator(hamiltonian, what)
        except ValueError:
            # The core refused it for the group (or the ones): a larger space holds it.
            return Embedded(self.sector, hamiltonian, what)

    def restrict(
        self, core: _spinflux._Hamiltonian, what: str = "the Hamiltonian"
    ) -> _spinflux._Operator:
        """The core operator of a core Hamiltonian in this space (kept while it lives)."""
        if self.sector is None:
            return core
        cached = self._restricted.get(id(core))
        if cached is None or cached[0] is not core:
            op = self.sector._restrict(core, what)
            if len(self._restricted) > 64:
                self._restricted.clear()
            cached = self._restricted[id(core)] = (core, op)
        return cached[1]

    @property
    def length_check(self) -> Any:
        """The core's check of a state's length for this space's operators:
        check(op, length)."""
        return _spinflux._check_call

    def dimension(self, num_qubits: int) -> int:
        """The amplitudes of a state of this space, for operators on num_qubits qubits."""
        return 2**num_qubits if self.sector is None else self.sector.dimension


class Embedded:
    """An observable that a block's group does not conserve, measured on the state embedded
    in the block's U(1) sector, or in the full space where it leaves that sector too (or
    the space has no number of ones): ``<E psi|O|E psi>``, E the isometry of ``embed``."""

    def __init__(self, sector: Sector, hamiltonian: Operand, what: str) -> None:
        core = hamiltonian._core_hamiltonian()
        self._sector = sector
        self._op: _spinflux._Operator = core
        self._into_ones = False
        if sector._ones is not None:
            try:
                self._op = _spinflux._SectorOperator(
                    core, _spinflux._U1Basis(sector._n, sector._ones), what
                )
                self._into_ones = True
            except ValueError:
                pass  # it changes the number of ones: the full space

    def unit_expectation(self, unit: np.ndarray, num_threads: int) -> complex:
        """<E unit|O|E unit> (E keeps the norm, so the caller's ratio stands)."""
        block = self._sector._block
        assert block is not None
        state = block._embed(unit, self._into_ones, num_threads)
        if self._into_ones:
            product = _spinflux._apply(self._op, state, num_threads)
            return complex(_spinflux._inner(state, product, num_threads))
        return complex(_spinflux._expectation(self._op, state, num_threads))


FULL_SPACE = Space()
