"""Lattices and graphs: bond counts in closed form, bonds against the sites' geometry."""

from __future__ import annotations

import itertools
import math
from collections import Counter

import numpy as np
import pytest

import spinflux
from spinflux import Lattice, chain, graph, honeycomb, ladder, square, triangular

SQRT3 = math.sqrt(3.0)


def pairs(bonds: tuple[tuple[int, int], ...]) -> Counter[frozenset[int]]:
    return Counter(frozenset(b) for b in bonds)


def at_distance(lattice: Lattice, d: float, images: list[np.ndarray] | None = None) -> set:
    """The unordered pairs of sites at distance d, over the given periodic images."""
    r = lattice.coordinates
    shifts = images if images is not None else [np.zeros(2)]
    found = set()
    for i, j in itertools.combinations(range(lattice.num_sites), 2):
        if any(abs(np.linalg.norm(r[j] - r[i] + s) - d) < 1e-9 for s in shifts):
            found.add(frozenset((i, j)))
    return found


def p(px: bool, py: bool) -> int:
    return int(px) + 2 * int(py)


# (lattice, closed-form number of bonds of order 1, of order 2), periods long enough that no
# pair is reached twice.
COUNTS = [
    (chain(7), 6, 5),
    (chain(7, periodic=True), 7, 7),
    (chain(1), 0, 0),
    (ladder(5), 3 * 5 - 2, 2 * 4),
    (ladder(5, periodic=True), 3 * 5, 2 * 5),
    (square(4, 3), 3 * 3 + 4 * 2, 2 * 3 * 2),
    (square(4, 3, periodic=(True, False)), 4 * 3 + 4 * 2, 2 * 4 * 2),
    (square(4, 3, periodic=(False, True)), 3 * 3 + 4 * 3, 2 * 3 * 3),
    (square(4, 3, periodic=True), 2 * 12, 2 * 12),
    (square(5, 1), 4, 0),
    (triangular(4, 3), 3 * 3 + 4 * 2 + 3 * 2, 3 * 2 + 3 * 1 + 2 * 2),
    (triangular(4, 3, periodic=True), 3 * 12, 3 * 12),
    (honeycomb(3, 4), 12 + 3 * 3 + 2 * 3, 2 * (2 * 4 + 3 * 3 + 2 * 3)),
    (honeycomb(3, 4, periodic=True), 3 * 12, 6 * 12),
]


@pytest.mark.parametrize(("lattice", "first", "second"), COUNTS, ids=lambda v: str(v))
def test_bond_counts(lattice: Lattice, first: int, second: int) -> None:
    assert len(lattice.bonds(1)) == first
    assert len(lattice.bonds(2)) == second
    assert lattice.bonds(3) == ()


# Open lattices: bonds of order 1 and 2 are exactly the pairs at the nearest and the
# next-nearest distance, each once.
OPEN = [
    (chain(6), 1.0, 2.0),
    (ladder(4), 1.0, math.sqrt(2)),
    (square(4, 3), 1.0, math.sqrt(2)),
    (triangular(4, 4), 1.0, SQRT3),
    (honeycomb(3, 3), 1.0, SQRT3),
]


@pytest.mark.parametrize(("lattice", "d1", "d2"), OPEN, ids=lambda v: str(v))
def test_open_bonds_are_the_pairs_at_each_distance(lattice: Lattice, d1: float, d2: float) -> None:
    for order, d in ((1, d1), (2, d2)):
        counted = pairs(lattice.bonds(order))
        assert max(counted.values()) == 1
        assert set(counted) == at_distance(lattice, d)


# Periodic lattices (periods of 4 or more): the pairs at each distance over the periodic images
# (the minimum image), and every site with the full number of neighbours.
PERIODIC = [
    (square(4, 3, periodic=True), [(4, 0), (0, 3)], math.sqrt(2), 4, 4),
    (triangular(4, 4, periodic=True), [(4, 0), (2, 2 * SQRT3)], SQRT3, 6, 6),
    (honeycomb(3, 3, periodic=True), [(3 * SQRT3, 0), (3 * SQRT3 / 2, 4.5)], SQRT3, 3, 6),
    (chain(6, periodic=True), [(6, 0), (0, 100)], 2.0, 2, 2),
    (ladder(4, periodic=True), [(4, 0), (0, 100)], math.sqrt(2), 3, 2),
]


@pytest.mark.parametrize(("lattice", "periods", "d2", "z1", "z2"), PERIODIC, ids=lambda v: str(v))
def test_periodic_bonds_follow_the_minimum_image(
    lattice: Lattice, periods: list, d2: float, z1: int, z2: int
) -> None:
    a, b = (np.array(v, dtype=float) for v in periods)
    images = [m * a + k * b for m in (-1, 0, 1) for k in (-1, 0, 1)]
    for order, d, z in ((1, 1.0, z1), (2, d2, z2)):
        counted = pairs(lattice.bonds(order))
        assert max(counted.values()) == 1
        assert set(counted) == at_distance(lattice, d, images)
        degree = Counter(site for bond in lattice.bonds(order) for site in bond)
        assert set(degree.values()) == {z}


def test_two_by_two_periodic_square_has_each_bond_twice() -> None:
    lattice = square(2, 2, periodic=True)
    assert pairs(lattice.bonds()) == Counter(
        {frozenset(b): 2 for b in [(0, 1), (0, 2), (1, 3), (2, 3)]}
    )
    # Both diagonal directions of a site reach the same site, from both ends.
    assert pairs(lattice.bonds(2)) == Counter({frozenset((0, 3)): 4, frozenset((1, 2)): 4})
    assert pairs(chain(2, periodic=True).bonds()) == Counter({frozenset((0, 1)): 2})
    # Next-nearest bonds reach two cells: across a period of 3 two rules meet.
    assert max(pairs(triangular(3, 4, periodic=True).bonds(2)).values()) == 2
    # A direction of length 1 wraps onto the site itself: no bond.
    assert square(3, 1, periodic=True).bonds() == square(3, 1, periodic=(True, False)).bonds()


@pytest.mark.parametrize(
    ("lattice", "site", "xy"),
    [
        (square(4, 3), 4 + 2, (2.0, 1.0)),
        (chain(5), 3, (3.0, 0.0)),
        (ladder(3), 2 * 2 + 1, (2.0, 1.0)),
        (triangular(3, 3), 1 + 3 * 1, (1.5, SQRT3 / 2)),
        (honeycomb(2, 2), 2 * (1 + 2 * 1) + 1, (1.5 * SQRT3, 2.5)),
    ],
    ids=lambda v: str(v),
)
def test_site_numbering(lattice: Lattice, site: int, xy: tuple[float, float]) -> None:
    np.testing.assert_allclose(lattice.coordinates[site], xy, atol=1e-15)


def test_coordinates_are_read_only() -> None:
    with pytest.raises(ValueError, match="read-only"):
        square(2, 2).coordinates[0, 0] = 1.0


class TestGraph:
    def test_bond_list_with_orders(self) -> None:
        g = graph([(0, 1), (1, 2), (2, 0, 1), (0, 2, 2), (0, 1)], num_sites=4)
        assert g.num_sites == 4 and g.orders == (1, 2)
        assert g.bonds() == ((0, 1), (1, 2), (2, 0), (0, 1))
        assert g.bonds(2) == ((0, 2),)
        np.testing.assert_allclose(np.linalg.norm(g.coordinates, axis=1), 1.0)

    def test_networkx_graphs(self) -> None:
        nx = pytest.importorskip("networkx")
        ring = graph(nx.cycle_graph(5))
        assert pairs(ring.bonds()) == pairs(chain(5, periodic=True).bonds())
        grid = graph(nx.grid_2d_graph(3, 2))
        assert grid.num_sites == 6 and len(grid.bonds()) == 7
        # Nodes that are points are the coordinates: the bonds are at distance 1.
        r = grid.coordinates
        assert all(abs(np.linalg.norm(r[i] - r[j]) - 1) < 1e-15 for i, j in grid.bonds())

    def test_networkx_labels_orders_positions_and_parallel_edges(self) -> None:
        nx = pytest.importorskip("networkx")
        g = nx.MultiGraph()
        g.add_node("b", pos=(1.0, 0.0))
        g.add_node("a", pos=(0.0, 0.0))
        g.add_node("c", pos=(0.0, 2.0))
        g.add_edge("a", "b")
        g.add_edge("a", "b")
        g.add_edge("b", "c", order=2)
        lattice = graph(g)
        # Site k is the k-th node: b = 0, a = 1, c = 2.
        assert lattice.bonds() == ((0, 1), (0, 1))
        assert lattice.bonds(2) == ((0, 2),)
        np.testing.assert_array_equal(lattice.coordinates, [[1, 0], [0, 0], [0, 2]])

    def test_networkx_integer_nodes_are_the_sites(self) -> None:
        nx = pytest.importorskip("networkx")
        g = nx.Graph()
        g.add_nodes_from([2, 0, 1])
        g.add_edges_from([(2, 0), (0, 1)])
        assert pairs(graph(g).bonds()) == pairs(((0, 2), (0, 1)))

    @pytest.mark.parametrize(
        ("bonds", "kwargs", "error", "match"),
        [
            ([(0, 0)], {}, ValueError, "joins site 0 to itself"),
            ([(0, -1)], {}, ValueError, "site -1, below 0"),
            ([(0, 1, 0)], {}, ValueError, "order is at least 1"),
            ([(0, 1.0)], {}, TypeError, "holds ints, not 1.0"),
            ([(0, 1, 2, 3)], {}, TypeError, r"\(i, j\) or \(i, j, order\)"),
            ("01", {}, TypeError, "pairs or triples"),
            ([(0, 3)], {"num_sites": 3}, ValueError, "site 3, outside num_sites=3"),
            ([(0, 1)], {"coordinates": [[0, 0]]}, ValueError, "2 finite"),
            ([(0, 1)], {"coordinates": [[0, 0], [0, np.nan]]}, ValueError, "2 finite"),
        ],
    )
    def test_errors(self, bonds: object, kwargs: dict, error: type, match: str) -> None:
        with pytest.raises(error, match=match):
            graph(bonds, **kwargs)


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda: chain(0), ValueError, "length must be at least 1, got 0"),
        (lambda: chain(3.0), TypeError, "length must be an int, not float"),
        (lambda: square(3, 0), ValueError, "ly must be at least 1"),
        (lambda: square(3, 3, periodic=(True,)), TypeError, "a bool or 2 bools"),
        (lambda: honeycomb(2, 2, periodic=1), TypeError, "a bool or 2 bools"),
        (lambda: chain(3, periodic=(True, True)), TypeError, "a bool or 1 bools"),
        (lambda: chain(3).bonds(1.0), TypeError, "order must be an int"),
    ],
)
def test_errors(call: object, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        call()  # type: ignore[operator]


def test_names() -> None:
    assert square(4, 4, periodic=True).name == "square 4x4, periodic (True, True)"
    assert chain(5, periodic=True).name == "chain 5, periodic"
    assert triangular(2, 3).name == "triangular 2x3, open"
    assert "16 sites" in repr(spinflux.square(4, 4))
