"""A group's blocks together, against dense oracles: listing them, states decomposed over
them and evolved block by block, observables that break the group, lattice translations."""

from __future__ import annotations

import math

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


# ------------------------------------------------------- evolution block by block
def _dense_run(
    H: Hamiltonian, psi: np.ndarray, times: list[float], observables: dict[str, Hamiltonian]
) -> tuple[list[np.ndarray], np.ndarray, dict[str, np.ndarray]]:
    """The oracle: psi (full space) by dense expm at each time, its overlaps and <O>."""
    h = H.to_matrix()
    states = [sl.expm(-1j * t * h) @ psi for t in times]
    norm2 = np.vdot(psi, psi)
    overlaps = np.array([np.vdot(psi, s) / norm2 for s in states])
    values = {
        key: np.array([np.vdot(s, op.to_matrix() @ s) / np.vdot(s, s) for s in states])
        for key, op in observables.items()
    }
    return states, overlaps, values


def _dense_entropy(state: np.ndarray, qubits: list[int], n: int) -> float:
    rest = [q for q in range(n) if q not in qubits]
    m = state.reshape((2,) * n).transpose([*qubits, *rest]).reshape(2 ** len(qubits), -1)
    p = np.linalg.svd(m, compute_uv=False) ** 2
    p = p[p > 1e-30] / np.sum(p)
    return float(-np.sum(p * np.log(p)))


N = 8
U4 = Sector(N, ones=4)
_ZZ = Hamiltonian([(label(N, {a: "Z", (a + 1) % N: "Z"}), 1.0) for a in range(N)])


def _neel() -> tuple[np.ndarray, Sector | None]:
    return U4.product_state("01" * (N // 2)), U4


def _tilted() -> tuple[np.ndarray, Sector | None]:
    # A product state with no symmetry, in the full space.
    rng = np.random.default_rng(7)
    angles = rng.uniform(0, 3, (N, 2))
    qubit = [np.array([np.cos(a), np.sin(a) * np.exp(1j * b)]) for a, b in angles]
    psi = qubit[0]
    for q in qubit[1:]:
        psi = np.kron(psi, q)
    return psi, None


def _neel_and_more() -> tuple[np.ndarray, Sector | None]:
    # The Neel state plus a part with 3 ones, which the blocks of 4 ones leave outside.
    psi = U4.embed(U4.product_state("01" * (N // 2)))
    psi[int("00010101", 2)] = 0.5
    return psi, None


QUENCHES = [
    ("xxz from neel in its sector", xxz_ring(N), _neel, dict(ones=4, flip=True), 2, 0.0),
    ("tfim from a tilted state", tfim_ring(N), _tilted, dict(flip=True), 20, 0.0),
    ("xxz with weight outside", xxz_ring(N), _neel_and_more, dict(ones=4), 2, 0.2),
]


@pytest.mark.parametrize(
    ("name", "H", "initial", "kw", "touched", "outside"), QUENCHES, ids=[q[0] for q in QUENCHES]
)
@pytest.mark.parametrize("method", ["auto", "krylov"])
def test_a_decomposed_state_evolves_block_by_block_as_the_whole_state(
    name: str,
    H: Hamiltonian,
    initial: object,
    kw: dict[str, object],
    touched: int,
    outside: float,
    method: str,
) -> None:
    psi, space = initial()  # type: ignore[operator]
    split = spinflux.decompose(
        psi, spinflux.blocks(N, momentum=True, parity=True, **kw), sector=space
    )
    assert len(split.blocks) == touched
    assert split.outside == pytest.approx(outside, abs=1e-12)
    np.testing.assert_allclose(math.fsum(split.weights) + split.outside, 1.0, atol=1e-12)
    full = psi if space is None else space.embed(psi)
    if outside:
        # The blocks evolve the part of psi they hold.
        full = split.recombine()
    observables = {"zz": _ZZ, **BROKEN}
    cuts = {"half": [0, 1, 2, 3], "odd": [1, 4, 6]}
    times = [0.0, 0.4, 1.1]
    got = spinflux.evolve(
        H,
        split,
        times,
        method=method,
        rtol=1e-10,
        observables=observables,
        entropies=cuts,
        threads=THREADS,
    )
    states, overlaps, values = _dense_run(H, full, times, observables)
    np.testing.assert_allclose(got.overlaps, overlaps, atol=1e-8)
    np.testing.assert_allclose(got.loschmidt_echo, np.abs(overlaps) ** 2, atol=1e-8)
    for key, want in values.items():
        np.testing.assert_allclose(
            got.observables[key], want if key == "hop" else want.real, atol=1e-8, err_msg=key
        )
    for key, qubits in cuts.items():
        want_s = [_dense_entropy(s, qubits, N) for s in states]
        np.testing.assert_allclose(got.entropies[key], want_s, atol=1e-8, err_msg=key)
    # The state comes back in psi's space.
    assert got.sector == space
    back = got.state if space is None else space.embed(got.state)
    np.testing.assert_allclose(back, states[-1], atol=1e-8)
    # A single time gives the state alone, the same bits for every thread count.
    alone = [spinflux.evolve(H, split, 1.1, method=method, threads=k) for k in (1, 3)]
    assert alone[0].tobytes() == alone[1].tobytes()
    np.testing.assert_allclose(alone[0], got.state, atol=1e-8)


def test_a_driven_hamiltonian_that_keeps_the_group_evolves_a_decomposition() -> None:
    # The exchange and a ring of ZZ bonds whose strength oscillates: both commute with the
    # translation, the reflection and the flip at every time.
    drive = spinflux.TimeDependentHamiltonian([(xxz_ring(N), 1.0), (_ZZ, lambda t: np.cos(3 * t))])
    psi, U = _neel()
    split = spinflux.decompose(
        psi, spinflux.blocks(N, ones=4, momentum=True, parity=True, flip=True), sector=U
    )
    z0 = {"z0": BROKEN["z0"]}
    kw = dict(max_step=0.05, rtol=1e-11, observables=z0, threads=THREADS)
    got = spinflux.evolve(drive, split, [0.0, 0.5, 1.0], progress=True, **kw)
    want = spinflux.evolve(drive, U.embed(psi), [0.0, 0.5, 1.0], **kw)
    np.testing.assert_allclose(got.overlaps, want.overlaps, atol=1e-9)
    np.testing.assert_allclose(got.observables["z0"], want.observables["z0"], atol=1e-9)
    np.testing.assert_allclose(U.embed(got.state), want.state, atol=1e-9)


def _split() -> spinflux.Decomposition:
    psi, U = _neel()
    return spinflux.decompose(psi, spinflux.blocks(N, ones=4, momentum=True), sector=U)


@pytest.mark.parametrize(
    ("H", "kw", "match"),
    [
        (xxz_ring(N), dict(save="run.h5"), "a Decomposition's run cannot be saved"),
        (xxz_ring(N), dict(resume=True), "a Decomposition's run cannot be saved"),
        (xxz_ring(N), dict(save_states="all"), "a Decomposition's run cannot be saved"),
        (xxz_ring(N), dict(sector=U4), "sector= is for a state of one space"),
        (
            spinflux.xxz_chain(N, delta=0.5),
            {},
            r"the Hamiltonian does not commute with the translation",
        ),
        (xxz_ring(6), {}, "the Hamiltonian acts on 6 qubits, the Decomposition's blocks on 8"),
        (
            xxz_ring(N),
            dict(observables={"z": _site(6, {0: "Z"})}),
            "observable 'z' acts on 6 qubits",
        ),
        (xxz_ring(N), dict(max_step=0.1), "max_step is for a TimeDependentHamiltonian"),
    ],
)
def test_evolving_a_decomposition_refuses_what_it_cannot_do_before_any_work(
    no_work: None, H: Hamiltonian, kw: dict[str, object], match: str
) -> None:
    with pytest.raises(ValueError, match=match):
        spinflux.evolve(H, _split(), [0.0, 1.0], **kw)  # type: ignore[call-overload]


def _blocks_of(**kw: object) -> list[Sector]:
    return [Sector(N, **kw)]  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("psi", "blocks", "sector", "error", "match"),
    [
        (
            # A state of both blocks: their weights add to twice its own.
            Sector(N, ones=4, momentum=0, parity=1).embed([1, 0, 0, 0, 0, 0, 0, 0], into=U4),
            [Sector(N, ones=4, momentum=0), Sector(N, ones=4, momentum=0, parity=1)],
            U4,
            ValueError,
            "they overlap",
        ),
        (
            U4.product_state("01" * 4),
            [Sector(N, ones=4, momentum=0)] * 2,
            U4,
            ValueError,
            r"Sector\(8, ones=4, momentum=0\) is given twice",
        ),
        (
            U4.product_state("01" * 4),
            _blocks_of(momentum=0, flip=1),
            U4,
            ValueError,
            "is not in psi's Sector\\(8, ones=4\\): a block there has ones=4",
        ),
        (
            U4.product_state("01" * 4),
            _blocks_of(ones=4, momentum=1),
            U4,
            ValueError,
            "psi has no part in any of the blocks",
        ),
        (np.zeros(2**N), _blocks_of(momentum=0), None, ValueError, "psi is the zero vector"),
        (np.ones((2**N, 2)), _blocks_of(momentum=0), None, ValueError, "must be a 1-d vector"),
        (np.ones(100), _blocks_of(momentum=0), None, ValueError, "2\\*\\*n amplitudes"),
        (np.ones(2**6), _blocks_of(momentum=0), None, ValueError, "is on 8 qubits, psi on 6"),
        (
            np.ones(70),
            _blocks_of(ones=4, momentum=0),
            Sector(N, ones=4, momentum=0),
            ValueError,
            "sector must be the U\\(1\\) sector psi is in",
        ),
        (np.ones(2**N), [U4, "k=0"], None, TypeError, "blocks must hold spinflux.Sector"),
    ],
)
def test_decompose_refuses_naming_the_value(
    psi: np.ndarray,
    blocks: list[object],
    sector: Sector | None,
    error: type[Exception],
    match: str,
) -> None:
    with pytest.raises(error, match=match):
        spinflux.decompose(psi, blocks, sector=sector)  # type: ignore[arg-type]
