"""A group's blocks together, against dense oracles: listing them, states decomposed over
them and evolved block by block, observables that break the group, lattice translations."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.linalg as sl
from test_symmetry import (
    block_matrix,
    dense_block,
    ring_blocks,
    tfim_ring,
    torus_translations,
    xxz_ring,
)

import spinflux
from spinflux import Hamiltonian, Sector

from dense_oracle import THREADS, label, random_vector


def _compose(a: tuple[int, ...], b: tuple[int, ...]) -> tuple[int, ...]:
    """b, then a."""
    return tuple(a[b[i]] for i in range(len(a)))


# ------------------------------------------------------------------- listing blocks
RINGS = [
    ("xxz ring, half filling", xxz_ring(8), 4, True),
    (
        "xxz ring, odd n and a field",
        xxz_ring(7) + Hamiltonian([(label(7, {q: "Z"}), 0.3) for q in range(7)]),
        3,
        False,
    ),
    ("tfim ring", tfim_ring(8), None, True),
]


@pytest.mark.parametrize(("name", "H", "ones", "flip"), RINGS, ids=[r[0] for r in RINGS])
def test_a_rings_blocks_are_the_dense_ones_and_tile_its_spectrum(
    name: str, H: Hamiltonian, ones: int | None, flip: bool
) -> None:
    n = H.num_qubits
    found = list(spinflux.blocks(n, ones=ones, momentum=True, parity=True, flip=flip))
    # The oracle's blocks, the empty ones left out, in the same order.
    want = []
    for kw, gens in ring_blocks(n, ones, flip):
        reps, _ = dense_block(n, ones, gens)
        if reps:
            want.append((Sector(n, ones=ones, **kw), reps))
    assert found == [S for S, _ in want]
    assert [S.states.tolist() for S in found] == [reps for _, reps in want]
    h = H.to_matrix()
    keep = [s for s in range(2**n) if ones is None or bin(s).count("1") == ones]
    energies = np.concatenate([np.linalg.eigvalsh(block_matrix(H, S)) for S in found])
    np.testing.assert_allclose(
        np.sort(energies), np.linalg.eigvalsh(h[np.ix_(keep, keep)]), atol=1e-10
    )


def test_a_torus_blocks_from_dependent_permutations_keep_the_consistent_characters() -> None:
    # The 2 x 4 torus's translations and their product: of the 2 * 4 * 4 choices of
    # characters only those with chi(tx ty) = chi(tx) chi(ty) are blocks.
    lx, ly = 2, 4
    n = lx * ly
    tx, ty = torus_translations(lx, ly)
    H = spinflux.heisenberg(spinflux.square(lx, ly, periodic=True)) + Hamiltonian(
        [(label(n, {q: "Z"}), 0.2) for q in range(n)]
    )
    found = list(spinflux.blocks(n, ones=3, symmetries=[tx, ty, _compose(tx, ty)]))
    characters = [tuple(c for _, c in S._symmetry_args[3]) for S in found]
    assert len(set(characters)) == len(found) <= lx * ly
    for cx, cy, cxy in characters:
        assert cxy == pytest.approx(cx * cy, abs=1e-12)
    for S in found:
        reps, _ = dense_block(n, 3, [(p, False, c) for p, c in S._symmetry_args[3]])
        assert S.states.tolist() == reps
    h = H.to_matrix()
    keep = [s for s in range(2**n) if bin(s).count("1") == 3]
    energies = np.concatenate([np.linalg.eigvalsh(block_matrix(H, S)) for S in found])
    np.testing.assert_allclose(
        np.sort(energies), np.linalg.eigvalsh(h[np.ix_(keep, keep)]), atol=1e-10
    )


def test_blocks_without_symmetries_are_the_sector_and_come_one_at_a_time() -> None:
    assert list(spinflux.blocks(6, ones=2)) == [Sector(6, ones=2)]
    lazy = spinflux.blocks(10, ones=5, momentum=True, flip=True)
    assert next(lazy) == Sector(10, ones=5, momentum=0, flip=1)
    # A ring's translation alone: every momentum.
    assert [S._symmetry_args[0] for S in spinflux.blocks(5, momentum=True)] == [0, 1, 2, 3, 4]


@pytest.mark.parametrize(
    ("kw", "error", "match"),
    [
        (dict(ones=3, momentum=1), TypeError, "momentum must be True or False to list blocks"),
        (dict(ones=2, flip=True), ValueError, "ones = n / 2 = 3, got ones = 2"),
        (
            dict(ones=3, parity=True, symmetries=[(1, 2, 3, 4, 5, 0)]),
            ValueError,
            "the reflection and symmetry 0 do not commute",
        ),
        (
            dict(ones=3, symmetries=[(0, 0, 1, 2, 3, 4)]),
            ValueError,
            "symmetry 0 moves two sites to site 0",
        ),
        (dict(), TypeError, "needs ones=, or a symmetry"),
    ],
)
def test_block_listing_arguments_are_refused_at_the_call(
    kw: dict[str, object], error: type[Exception], match: str
) -> None:
    with pytest.raises(error, match=match):
        spinflux.blocks(6, **kw)  # type: ignore[arg-type]


# ------------------------------------------------ observables that break the group
def _site(n: int, letters: dict[int, str], c: complex = 1.0) -> Hamiltonian:
    return Hamiltonian([(label(n, letters), c)])


N_OBS = 8
BROKEN = {
    # Breaks the translation and the reflection, keeps the ones.
    "z0": _site(N_OBS, {0: "Z"}),
    # Breaks the flip only.
    "field": Hamiltonian([(label(N_OBS, {q: "Z"}), 0.5) for q in range(N_OBS)]),
    # Changes the number of ones.
    "x0": _site(N_OBS, {0: "X"}) + _site(N_OBS, {1: "Z", 2: "Z"}),
    # Not Hermitian: sigma+ sigma- on a bond, complex in general.
    "hop": _site(N_OBS, {0: "X", 1: "X"}, 0.25)
    + _site(N_OBS, {0: "Y", 1: "Y"}, 0.25)
    + _site(N_OBS, {0: "X", 1: "Y"}, 0.25j)
    + _site(N_OBS, {0: "Y", 1: "X"}, -0.25j),
}
GROUP_BLOCKS = [
    ("xxz k=0 even", xxz_ring(N_OBS), dict(ones=4, momentum=0, parity=1, flip=1)),
    ("xxz k=3", xxz_ring(N_OBS), dict(ones=4, momentum=3, flip=-1)),
    ("tfim k=2", tfim_ring(N_OBS), dict(momentum=2, flip=1)),
]


@pytest.mark.parametrize(("name", "H", "kw"), GROUP_BLOCKS, ids=[b[0] for b in GROUP_BLOCKS])
def test_a_block_measures_observables_its_group_does_not_conserve_on_the_embedded_state(
    name: str, H: Hamiltonian, kw: dict[str, int]
) -> None:
    S = Sector(N_OBS, **kw)
    # The breaking observables beside one that commutes (measured in the block).
    zz = Hamiltonian([(label(N_OBS, {a: "Z", (a + 1) % N_OBS: "Z"}), 1.0) for a in range(N_OBS)])
    observables = {**BROKEN, "zz": zz}
    psi = random_vector(np.random.default_rng(11), S.dimension)
    times = [0.0, 0.6, 1.5]
    got = spinflux.evolve(H, psi, times, sector=S, observables=observables, threads=THREADS)
    # The oracle: the embedded state evolved by dense expm, each value <O> from dense O.
    h = H.to_matrix()
    full = S.embed(psi)
    for k, t in enumerate(times):
        phi = sl.expm(-1j * t * h) @ full
        for key, op in observables.items():
            want = np.vdot(phi, op.to_matrix() @ phi) / np.vdot(phi, phi)
            value = got.observables[key][k]
            assert value == pytest.approx(want if key == "hop" else want.real, abs=1e-8), key
