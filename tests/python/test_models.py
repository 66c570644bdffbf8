"""Models on lattices against Kronecker-product matrices and exact energies."""

from __future__ import annotations

from functools import reduce

import numpy as np
import pytest

import spinflux
from spinflux import chain, graph, heisenberg, j1j2, ladder, random_field, square, tfim, xxz, xy

from dense_oracle import PAULI

SPIN = {"pauli": 1.0, "spin": 0.5}
XXZ = {"X": 0.7, "Y": 0.7, "Z": 0.7 * -1.3}


def on(n: int, ops: dict[int, np.ndarray]) -> np.ndarray:
    return reduce(np.kron, [ops.get(k, np.eye(2)) for k in range(n)])


def two(n: int, a: int, b: int, letter: str, s: float) -> np.ndarray:
    return on(n, {a: s * PAULI[letter], b: s * PAULI[letter]})


def bond_sum(n: int, bonds, couplings: dict[str, float], s: float) -> np.ndarray:
    return sum(
        (c * two(n, a, b, letter, s) for a, b in bonds for letter, c in couplings.items()),
        np.zeros((2**n, 2**n), dtype=complex),
    )


LATTICES = [
    chain(5, periodic=True),
    ladder(3),
    square(3, 2, periodic=(True, False)),
    spinflux.triangular(2, 3),
    spinflux.honeycomb(1, 2, periodic=True),
    graph([(0, 1), (1, 2), (0, 2), (2, 3), (0, 3, 2), (1, 3, 2)]),
]


@pytest.mark.parametrize("lattice", LATTICES, ids=lambda v: v.name)
@pytest.mark.parametrize("convention", ["pauli", "spin"])
class TestAgainstKron:
    def test_xxz_heisenberg_xy(self, lattice, convention: str) -> None:
        n, s, bonds = lattice.num_sites, SPIN[convention], lattice.bonds()
        for H, couplings in [
            (xxz(lattice, j=0.7, delta=-1.3, convention=convention), XXZ),
            (heisenberg(lattice, j=1.1, convention=convention), dict.fromkeys("XYZ", 1.1)),
            (xy(lattice, j=-0.4, convention=convention), dict.fromkeys("XY", -0.4)),
        ]:
            np.testing.assert_allclose(H.to_matrix(), bond_sum(n, bonds, couplings, s), atol=1e-14)

    def test_tfim(self, lattice, convention: str) -> None:
        n, s = lattice.num_sites, SPIN[convention]
        H = tfim(lattice, j=0.8, h=1.7, convention=convention)
        expected = bond_sum(n, lattice.bonds(), {"Z": -0.8}, s) - 1.7 * sum(
            on(n, {a: s * PAULI["X"]}) for a in range(n)
        )
        np.testing.assert_allclose(H.to_matrix(), expected, atol=1e-14)

    def test_j1j2(self, lattice, convention: str) -> None:
        n, s = lattice.num_sites, SPIN[convention]
        H = j1j2(lattice, j1=1.0, j2=0.35, convention=convention)
        expected = bond_sum(n, lattice.bonds(1), dict.fromkeys("XYZ", 1.0), s) + bond_sum(
            n, lattice.bonds(2), dict.fromkeys("XYZ", 0.35), s
        )
        np.testing.assert_allclose(H.to_matrix(), expected, atol=1e-14)


@pytest.mark.parametrize(("n", "periodic"), [(2, False), (3, False), (3, True), (6, True)])
def test_chains_are_the_chain_builders_bit_for_bit(n: int, periodic: bool) -> None:
    lattice = chain(n, periodic=periodic)
    assert (
        xxz(lattice, j=0.3, delta=1.7).terms
        == spinflux.xxz_chain(n, j=0.3, delta=1.7, periodic=periodic).terms
    )
    assert (
        tfim(lattice, j=1.2, h=0.1).terms
        == spinflux.ising_chain(n, j=1.2, h=0.1, periodic=periodic).terms
    )


def ground_energy(H: spinflux.Hamiltonian) -> float:
    return float(np.linalg.eigvalsh(H.to_matrix())[0])


def test_exact_energies_in_the_spin_convention() -> None:
    # Two spins: the singlet at -3/4 j.
    assert ground_energy(heisenberg(chain(2), j=2.0, convention="spin")) == pytest.approx(-1.5)
    # The four-site ring: -2 j; the 2 x 2 periodic square is that ring with every bond twice.
    ring = heisenberg(chain(4, periodic=True), convention="spin")
    assert ground_energy(ring) == pytest.approx(-2.0, abs=1e-12)
    torus = heisenberg(square(2, 2, periodic=True), convention="spin")
    assert ground_energy(torus) == pytest.approx(-4.0, abs=1e-12)
    np.testing.assert_allclose(
        torus.to_matrix(), 2 * heisenberg(square(2, 2), convention="spin").to_matrix(), atol=1e-15
    )
    # Majumdar-Ghosh point j2 = j1 / 2 of the ring: E0 = -3/8 j1 n.
    mg = j1j2(chain(8, periodic=True), j1=1.0, j2=0.5, convention="spin")
    assert ground_energy(mg) == pytest.approx(-3.0, abs=1e-11)


class TestRandomField:
    def test_fields_come_from_the_seed(self) -> None:
        lattice = square(2, 3)
        H = random_field(lattice, 2.5, seed=42)
        fields = np.random.default_rng(42).uniform(-2.5, 2.5, 6)
        expected = sum(h * on(6, {a: PAULI["Z"]}) for a, h in enumerate(fields))
        np.testing.assert_array_equal(H.to_matrix(), expected)
        assert random_field(lattice, 2.5, seed=42) == H
        assert random_field(lattice, 2.5, seed=43) != H
        assert random_field(lattice, 2.5, seed=np.random.default_rng(42)) == H

    @pytest.mark.parametrize("axis", ["x", "y", "z"])
    def test_axis_and_convention(self, axis: str) -> None:
        H = random_field(chain(3), 1.0, seed=1, axis=axis, convention="spin")
        fields = np.random.default_rng(1).uniform(-1.0, 1.0, 3)
        expected = sum(h / 2 * on(3, {a: PAULI[axis.upper()]}) for a, h in enumerate(fields))
        np.testing.assert_array_equal(H.to_matrix(), expected)

    def test_zero_width_is_no_field(self) -> None:
        field = random_field(chain(3), 0.0, seed=1)
        assert field == (0 * spinflux.Z(2)).to_hamiltonian()


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda: heisenberg(4), TypeError, "needs a Lattice .* not int"),
        (lambda: xxz(chain(3), convention="Pauli"), ValueError, "'pauli' or 'spin', not 'Pauli'"),
        (lambda: xy(chain(3), j=float("nan")), ValueError, "j must be finite"),
        (lambda: tfim(chain(3), h="1"), TypeError, "h must be a real number"),
        (lambda: heisenberg(chain(1)), ValueError, "chain 1, open has no bonds of order 1"),
        (lambda: j1j2(graph([(0, 1)])), ValueError, "has no bonds of order 2"),
        (lambda: heisenberg(square(8, 8)), ValueError, "between 1 and 62, got 64"),
        (lambda: random_field(chain(2), -1.0, seed=0), ValueError, "width must be >= 0"),
        (lambda: random_field(chain(2), 1.0, seed=0, axis="X"), ValueError, "'x', 'y' or 'z'"),
        (lambda: random_field(chain(2), 1.0), TypeError, "seed"),
    ],
)
def test_errors(call: object, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        call()  # type: ignore[operator]


def test_field_alone_on_a_site_without_bonds() -> None:
    assert tfim(chain(1), h=0.5).terms == (("X", -0.5 + 0j),)
