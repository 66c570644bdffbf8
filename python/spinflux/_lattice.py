"""Lattices and graphs: sites, their coordinates and their bonds by neighbour order."""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable, Sequence
from typing import Any, Union

import numpy as np

from spinflux._symmetry import momentum_character

__all__ = ["Lattice", "chain", "graph", "honeycomb", "ladder", "square", "triangular"]

Bond = tuple[int, int]
Periodic = Union[bool, Sequence[bool]]

# A bond rule: from basis site a of a cell to basis site b of the cell (dx, dy) away.
_Rule = tuple[int, int, int, int]

_SQRT3 = math.sqrt(3.0)


class Lattice:
    """Sites with coordinates, and bonds by neighbour order; immutable.

    Made by :func:`chain`, :func:`ladder`, :func:`square`, :func:`triangular`,
    :func:`honeycomb` and :func:`graph`; the models (:func:`heisenberg`,
    :func:`xxz`, :func:`xy`, :func:`tfim`, :func:`j1j2`,
    :func:`random_field`) put a term on each bond. Site k is qubit k, letter k
    of a Pauli label.

    **Bonds.** ``bonds(1)`` are the nearest neighbours, ``bonds(2)`` the next
    nearest (for J1-J2). A periodic lattice keeps the bonds of the
    translation-invariant sum: every cell gets the same bonds, and a pair
    reached twice across a short periodic direction is listed twice, so its
    coupling counts twice (length 2 for nearest neighbours, as in the 2 x 2
    periodic square, where each bond appears twice; up to 4 for the
    next-nearest bonds, which reach two cells); a bond that would wrap onto
    its own site is left out.

    Parameters
    ----------
    name : str
        What the lattice is.
    coordinates : array_like
        The (num_sites, 2) positions.
    bonds : dict of int to tuple of (int, int)
        The bonds of each neighbour order.

    Attributes
    ----------
    name : str
        What the lattice is, such as ``"square 4x4, periodic (True, True)"``.
    num_sites : int
        The number of sites.
    coordinates : numpy.ndarray
        Read-only, of shape (num_sites, 2): the position of each site, with
        nearest neighbours at distance 1 (periodic bonds join the far edges).
    orders : tuple of int
        The neighbour orders that have bonds, increasing.

    Examples
    --------
    >>> import spinflux
    >>> lattice = spinflux.square(3, 2)
    >>> lattice.num_sites, len(lattice.bonds()), len(lattice.bonds(2))
    (6, 7, 4)
    >>> lattice.bonds()[:3]
    ((0, 1), (0, 3), (1, 2))
    >>> lattice.coordinates[4].tolist()
    [1.0, 1.0]
    """

    __slots__ = ("_bonds", "_cells", "_coordinates", "_name")

    def __init__(self, name: str, coordinates: np.ndarray, bonds: dict[int, tuple[Bond, ...]]):
        """Built by the lattice functions; the bonds are ``{order: ((i, j), ...)}``."""
        self._name = name
        self._coordinates = np.array(coordinates, dtype=np.float64)
        self._coordinates.setflags(write=False)
        self._bonds = {order: bonds[order] for order in sorted(bonds) if bonds[order]}
        # A Bravais lattice's cells (lx, ly), sites per cell and periodic directions, set by
        # the lattice functions: what its translations are made of. None for a graph.
        self._cells: tuple[tuple[int, int], int, tuple[bool, bool]] | None = None

    @property
    def name(self) -> str:
        """str: What the lattice is."""
        return self._name

    @property
    def num_sites(self) -> int:
        """int: The number of sites."""
        return int(self._coordinates.shape[0])

    @property
    def coordinates(self) -> np.ndarray:
        """numpy.ndarray: Read-only (num_sites, 2) positions of the sites."""
        return self._coordinates

    @property
    def orders(self) -> tuple[int, ...]:
        """tuple of int: The neighbour orders that have bonds."""
        return tuple(self._bonds)

    def bonds(self, order: int = 1) -> tuple[Bond, ...]:
        """The bonds ``(i, j)`` of a neighbour order, in a fixed order (cell by cell).

        Parameters
        ----------
        order : int, default 1
            1 for nearest neighbours, 2 for next-nearest; a graph has the
            orders it was given.

        Returns
        -------
        tuple of (int, int)
            Empty if the lattice has no bonds of that order.

        Raises
        ------
        TypeError
            ``order`` is not an int.
        """
        if isinstance(order, bool) or not isinstance(order, numbers.Integral):
            raise TypeError(f"a neighbour order must be an int, not {order!r}")
        return self._bonds.get(int(order), ())

    def translations(self) -> tuple[tuple[int, ...], ...]:
        """The lattice's translations by one cell as site permutations, one per periodic
        direction of more than one cell (along a1, then a2).

        Permutation p moves the value of site k to site p[k], the same site of the next
        cell (wrapping round), as ``Sector``'s ``symmetries`` take it: give them to
        :func:`blocks` for every momentum block, or use :meth:`momentum_symmetries`
        for one. They commute with each other and map every bond of a periodic
        direction onto a bond.

        Returns
        -------
        tuple of tuple of int
            Empty for an open lattice or a graph.

        Examples
        --------
        >>> import spinflux
        >>> spinflux.square(3, 2, periodic=True).translations()
        ((1, 2, 0, 4, 5, 3), (3, 4, 5, 0, 1, 2))
        >>> spinflux.chain(4, periodic=True).translations()
        ((1, 2, 3, 0),)
        """
        if self._cells is None:
            return ()
        (lx, ly), nb, _ = self._cells
        steps = ((1, 0), (0, 1))
        return tuple(
            tuple(
                (((x + steps[d][0]) % lx) + lx * ((y + steps[d][1]) % ly)) * nb + s
                for y in range(ly)
                for x in range(lx)
                for s in range(nb)
            )
            for d in self._periodic_directions()
        )

    def momentum_symmetries(self, momentum: Sequence[int]) -> list[tuple[tuple[int, ...], complex]]:
        """``symmetries=`` for the Sector of one momentum: each translation with its
        eigenvalue ``exp(2 pi i m / L)``, L the cells along it (exact at multiples of
        pi / 2).

        Parameters
        ----------
        momentum : sequence of int
            One m per translation (see :meth:`translations`): k = 2 pi m / L.

        Returns
        -------
        list of (tuple of int, complex)

        Raises
        ------
        TypeError
            ``momentum`` is not a sequence of ints.
        ValueError
            Not one m per translation.

        Examples
        --------
        >>> import spinflux
        >>> torus = spinflux.square(2, 2, periodic=True)
        >>> S = spinflux.Sector(4, ones=2, symmetries=torus.momentum_symmetries([1, 0]))
        >>> S.dimension
        1
        """
        if isinstance(momentum, (str, bytes)) or not isinstance(momentum, (Sequence, np.ndarray)):
            raise TypeError(f"momentum must be a sequence of ints, not {type(momentum).__name__}")
        perms = self.translations()
        values = list(momentum)
        if len(values) != len(perms):
            raise ValueError(
                f"momentum needs one m per translation of {self._name}, {len(perms)}, "
                f"got {len(values)}: {values!r}"
            )
        shape = (1, 1) if self._cells is None else self._cells[0]
        out: list[tuple[tuple[int, ...], complex]] = []
        for perm, m, d in zip(perms, values, self._periodic_directions()):
            if isinstance(m, (bool, np.bool_)) or not isinstance(m, numbers.Integral):
                raise TypeError(f"momentum holds {m!r}, not an int")
            out.append((perm, momentum_character(shape[d], int(m))))
        return out

    def _periodic_directions(self) -> list[int]:
        if self._cells is None:
            return []
        shape, _, periodic = self._cells
        return [d for d in (0, 1) if periodic[d] and shape[d] > 1]

    def __repr__(self) -> str:
        counts = ", ".join(f"{len(b)} of order {k}" for k, b in self._bonds.items()) or "none"
        return f"<Lattice {self._name}: {self.num_sites} sites, bonds {counts}>"


def _length(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}: {value!r}")
    if int(value) < 1:
        raise ValueError(f"{name} must be at least 1, got {value!r}")
    return int(value)


def _periodic(value: object, dims: int) -> tuple[bool, ...]:
    if isinstance(value, (bool, np.bool_)):
        return (bool(value),) * dims
    if (
        isinstance(value, Sequence)
        and len(value) == dims
        and all(isinstance(p, (bool, np.bool_)) for p in value)
    ):
        return tuple(bool(p) for p in value)
    raise TypeError(f"periodic must be a bool or {dims} bools (one per direction), got {value!r}")


def _bravais(
    name: str,
    shape: tuple[int, int],
    periodic: tuple[bool, bool],
    vectors: tuple[tuple[float, float], tuple[float, float]],
    basis: Sequence[tuple[float, float]],
    rules: dict[int, Sequence[_Rule]],
) -> Lattice:
    """Cells (x, y) with the basis sites in each; site (x + lx * y) * len(basis) + s."""
    lx, ly = shape
    nb = len(basis)
    coordinates = np.array(
        [
            [x * vectors[0][0] + y * vectors[1][0] + bx, x * vectors[0][1] + y * vectors[1][1] + by]
            for y in range(ly)
            for x in range(lx)
            for bx, by in basis
        ]
    )
    bonds: dict[int, tuple[Bond, ...]] = {}
    for order, order_rules in rules.items():
        found: list[Bond] = []
        for y in range(ly):
            for x in range(lx):
                for a, b, dx, dy in order_rules:
                    tx, ty = x + dx, y + dy
                    if not (0 <= tx < lx or periodic[0]) or not (0 <= ty < ly or periodic[1]):
                        continue
                    i = (x + lx * y) * nb + a
                    j = ((tx % lx) + lx * (ty % ly)) * nb + b
                    if i != j:
                        found.append((i, j))
        bonds[order] = tuple(found)
    lattice = Lattice(name, coordinates, bonds)
    lattice._cells = ((lx, ly), nb, periodic)
    return lattice


def _describe(kind: str, shape: tuple[int, ...], periodic: tuple[bool, ...]) -> str:
    size = "x".join(str(s) for s in shape)
    if not any(periodic):
        return f"{kind} {size}, open"
    if len(periodic) == 1 or all(periodic):
        return f"{kind} {size}, periodic" + ("" if len(periodic) == 1 else f" {periodic}")
    return f"{kind} {size}, periodic {periodic}"


def _line(
    kind: str,
    length: object,
    periodic: object,
    vectors: tuple[tuple[float, float], tuple[float, float]],
    basis: Sequence[tuple[float, float]],
    rules: dict[int, Sequence[_Rule]],
) -> Lattice:
    """A lattice of ``length`` cells in a row, periodic along it or not."""
    n = _length(length, "length")
    p = _periodic(periodic, 1)
    return _bravais(_describe(kind, (n,), p), (n, 1), (p[0], False), vectors, basis, rules)


def _plane(
    kind: str,
    lengths: tuple[object, object],
    periodic: object,
    vectors: tuple[tuple[float, float], tuple[float, float]],
    basis: Sequence[tuple[float, float]],
    rules: dict[int, Sequence[_Rule]],
) -> Lattice:
    """A lattice of lx x ly cells, periodic along each direction or not."""
    shape = (_length(lengths[0], "lx"), _length(lengths[1], "ly"))
    p = _periodic(periodic, 2)
    return _bravais(_describe(kind, shape, p), shape, (p[0], p[1]), vectors, basis, rules)


def chain(length: int, *, periodic: bool = False) -> Lattice:
    """A chain of sites 0, 1, ..., length - 1 at x = 0, 1, ...

    Bonds (i, i + 1), and (length - 1, 0) if periodic; next-nearest bonds
    (i, i + 2). A periodic chain of 2 sites has its bond twice (see
    :class:`Lattice`), unlike :func:`ising_chain` and :func:`xxz_chain`, which
    keep it once.

    Parameters
    ----------
    length : int
        The number of sites, at least 1.
    periodic : bool, default False
        Join the ends.

    Returns
    -------
    Lattice

    Raises
    ------
    TypeError
        ``length`` is not an int or ``periodic`` not a bool.
    ValueError
        ``length`` is below 1.

    Examples
    --------
    >>> import spinflux
    >>> spinflux.chain(4, periodic=True).bonds()
    ((0, 1), (1, 2), (2, 3), (3, 0))
    """
    return _line(
        "chain",
        length,
        periodic,
        ((1.0, 0.0), (0.0, 1.0)),
        [(0.0, 0.0)],
        {1: [(0, 0, 1, 0)], 2: [(0, 0, 2, 0)]},
    )


def ladder(length: int, *, periodic: bool = False) -> Lattice:
    """A two-leg ladder of ``length`` rungs: site 2x + leg at (x, leg).

    Bonds of order 1: per rung x, the rung (2x, 2x + 1), then the two legs'
    bonds to rung x + 1; order 2: the two diagonals of each plaquette.

    Parameters
    ----------
    length : int
        The number of rungs, at least 1 (2 * length sites).
    periodic : bool, default False
        Join the ends of the legs.

    Returns
    -------
    Lattice

    Raises
    ------
    TypeError
        ``length`` is not an int or ``periodic`` not a bool.
    ValueError
        ``length`` is below 1.
    """
    return _line(
        "ladder",
        length,
        periodic,
        ((1.0, 0.0), (0.0, 2.0)),
        [(0.0, 0.0), (0.0, 1.0)],
        {1: [(0, 1, 0, 0), (0, 0, 1, 0), (1, 1, 1, 0)], 2: [(0, 1, 1, 0), (1, 0, 1, 0)]},
    )


def square(lx: int, ly: int, *, periodic: Periodic = False) -> Lattice:
    """A square lattice of lx x ly sites: site x + lx * y at (x, y).

    Bonds of order 1 to (x + 1, y) and (x, y + 1); order 2 to the diagonal
    neighbours (x + 1, y + 1) and (x + 1, y - 1).

    Parameters
    ----------
    lx, ly : int
        The sites along x and along y, each at least 1.
    periodic : bool or (bool, bool), default False
        Periodic boundaries along x and y (one bool for both).

    Returns
    -------
    Lattice

    Raises
    ------
    TypeError
        A length is not an int, or ``periodic`` not a bool or two bools.
    ValueError
        A length is below 1.

    Examples
    --------
    >>> import spinflux
    >>> len(spinflux.square(4, 4, periodic=True).bonds())
    32
    """
    return _plane(
        "square",
        (lx, ly),
        periodic,
        ((1.0, 0.0), (0.0, 1.0)),
        [(0.0, 0.0)],
        {1: [(0, 0, 1, 0), (0, 0, 0, 1)], 2: [(0, 0, 1, 1), (0, 0, 1, -1)]},
    )


def triangular(lx: int, ly: int, *, periodic: Periodic = False) -> Lattice:
    """A triangular lattice of lx x ly sites: site x + lx * y at x a1 + y a2.

    With a1 = (1, 0) and a2 = (1/2, sqrt(3)/2), each site has six nearest
    neighbours (bonds along a1, a2 and a2 - a1) and six next-nearest at
    distance sqrt(3) (along a1 + a2, 2 a2 - a1 and 2 a1 - a2).

    Parameters
    ----------
    lx, ly : int
        The sites along a1 and along a2, each at least 1.
    periodic : bool or (bool, bool), default False
        Periodic boundaries along a1 and a2.

    Returns
    -------
    Lattice

    Raises
    ------
    TypeError
        A length is not an int, or ``periodic`` not a bool or two bools.
    ValueError
        A length is below 1.
    """
    return _plane(
        "triangular",
        (lx, ly),
        periodic,
        ((1.0, 0.0), (0.5, _SQRT3 / 2)),
        [(0.0, 0.0)],
        {
            1: [(0, 0, 1, 0), (0, 0, 0, 1), (0, 0, -1, 1)],
            2: [(0, 0, 1, 1), (0, 0, -1, 2), (0, 0, 2, -1)],
        },
    )


def honeycomb(lx: int, ly: int, *, periodic: Periodic = False) -> Lattice:
    """A honeycomb lattice of lx x ly cells of two sites: A = 2c and B = 2c + 1, c = x + lx * y.

    Cells at x a1 + y a2 with a1 = (sqrt(3), 0), a2 = (sqrt(3)/2, 3/2); A at
    the cell's origin and B at (0, 1). Each A has three nearest B neighbours
    (in its own cell, in the cell (x, y - 1) and in (x + 1, y - 1)); the
    next-nearest bonds join equal sublattices at distance sqrt(3).

    Parameters
    ----------
    lx, ly : int
        The cells along a1 and along a2, each at least 1 (2 * lx * ly sites).
    periodic : bool or (bool, bool), default False
        Periodic boundaries along a1 and a2.

    Returns
    -------
    Lattice

    Raises
    ------
    TypeError
        A length is not an int, or ``periodic`` not a bool or two bools.
    ValueError
        A length is below 1.
    """
    same = [(s, s, dx, dy) for s in (0, 1) for dx, dy in ((1, 0), (0, 1), (1, -1))]
    return _plane(
        "honeycomb",
        (lx, ly),
        periodic,
        ((_SQRT3, 0.0), (_SQRT3 / 2, 1.5)),
        [(0.0, 0.0), (0.0, 1.0)],
        {1: [(0, 1, 0, 0), (0, 1, 0, -1), (0, 1, 1, -1)], 2: same},
    )


def graph(bonds: Any, *, num_sites: int | None = None, coordinates: Any = None) -> Lattice:
    """Any graph: a list of bonds, or a networkx graph.

    Parameters
    ----------
    bonds : iterable of (int, int) or (int, int, int), or networkx.Graph
        The bonds ``(i, j)`` (nearest neighbours) or ``(i, j, order)``; a
        bond listed twice counts twice. Of a networkx graph, site k is the
        k-th node of ``G.nodes`` (node k itself if the nodes are 0 to N-1),
        its edges are the bonds (an edge attribute ``order`` gives the
        neighbour order, 1 by default; a multigraph's parallel edges count
        each) and a node attribute ``pos``, or nodes that are pairs of
        numbers (as in ``networkx.grid_2d_graph``), give the coordinates.
    num_sites : int, optional
        The number of sites; by default the highest site in a bond + 1 (the
        number of nodes for a networkx graph).
    coordinates : array_like, optional
        Positions of shape (num_sites, 2). By default those of a networkx
        graph, else the sites evenly on a unit circle.

    Returns
    -------
    Lattice

    Raises
    ------
    TypeError
        A bond is not two or three ints.
    ValueError
        A bond joins a site to itself, names a site outside ``num_sites``, or
        has an order below 1; coordinates of the wrong shape or not finite.

    Examples
    --------
    >>> import spinflux
    >>> star = spinflux.graph([(0, 1), (0, 2), (0, 3), (1, 2, 2)])
    >>> star.num_sites, star.bonds(), star.bonds(2)
    (4, ((0, 1), (0, 2), (0, 3)), ((1, 2),))
    """
    positions: Any = None
    if hasattr(bonds, "nodes") and hasattr(bonds, "edges"):
        triples, nodes, positions = _from_networkx(bonds)
        if num_sites is None:
            num_sites = nodes
        name = f"graph of {nodes} nodes"
    else:
        if isinstance(bonds, (str, bytes)):
            raise TypeError(f"bonds must be pairs or triples of ints, not {bonds!r}")
        triples = [_bond(bond) for bond in bonds]
        name = f"graph of {len(triples)} bonds"
    top = max((max(i, j) for i, j, _ in triples), default=-1)
    n = top + 1 if num_sites is None else _length(num_sites, "num_sites")
    if top >= n:
        raise ValueError(f"a bond names site {top}, outside num_sites={n}")
    if coordinates is not None:
        positions = coordinates
    if positions is None:
        angle = 2 * np.pi * np.arange(n) / max(n, 1)
        positions = np.stack([np.cos(angle), np.sin(angle)], axis=1)
    positions = np.asarray(positions, dtype=np.float64)
    if positions.shape != (n, 2) or not np.all(np.isfinite(positions)):
        raise ValueError(
            f"coordinates must be {n} finite (x, y) pairs, got shape {positions.shape}"
        )
    by_order: dict[int, list[Bond]] = {}
    for i, j, order in triples:
        by_order.setdefault(order, []).append((i, j))
    return Lattice(name, positions, {k: tuple(v) for k, v in by_order.items()})


def _site(value: object, bond: object) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"a bond holds ints, not {value!r}: {bond!r}")
    if int(value) < 0:
        raise ValueError(f"a bond names site {value!r}, below 0: {bond!r}")
    return int(value)


def _bond(bond: object) -> tuple[int, int, int]:
    if not (isinstance(bond, Sequence) and len(bond) in (2, 3)) or isinstance(bond, str):
        raise TypeError(f"a bond is (i, j) or (i, j, order), got {bond!r}")
    i, j = _site(bond[0], bond), _site(bond[1], bond)
    order = 1 if len(bond) == 2 else _site(bond[2], bond)
    if i == j:
        raise ValueError(f"a bond joins site {i} to itself: {bond!r}")
    if order < 1:
        raise ValueError(f"a neighbour order is at least 1, got {order}: {bond!r}")
    return i, j, order


def _from_networkx(g: Any) -> tuple[list[tuple[int, int, int]], int, Any]:
    """(bonds, number of nodes, coordinates or None) of a networkx graph."""
    nodes = list(g.nodes)
    if _all_ints(nodes) and {int(node) for node in nodes} == set(range(len(nodes))):
        index = {node: int(node) for node in nodes}
    else:
        index = {node: k for k, node in enumerate(nodes)}
    triples = [
        _bond((index[u], index[v], data.get("order", 1))) for u, v, data in g.edges(data=True)
    ]
    by_site = sorted(nodes, key=index.__getitem__)
    attributes = [g.nodes[node].get("pos") for node in by_site]
    positions: Any = None
    if nodes and all(p is not None for p in attributes):
        positions = attributes
    elif nodes and all(_is_point(node) for node in by_site):
        positions = by_site
    return triples, len(nodes), positions


def _is_point(node: object) -> bool:
    return (
        isinstance(node, tuple)
        and len(node) == 2
        and all(isinstance(c, numbers.Real) and not isinstance(c, bool) for c in node)
    )


def _all_ints(values: Iterable[object]) -> bool:
    return all(isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in values)
