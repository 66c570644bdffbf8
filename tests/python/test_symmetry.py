"""Lattice symmetry blocks against dense projections: bases, spectra, evolution, measurements,
moving states in and out, refusals."""

from __future__ import annotations

import cmath
import copy
import pickle

import numpy as np
import pytest
import scipy.linalg as sl

import _spinflux
import spinflux
from spinflux import Hamiltonian, Sector

from dense_oracle import THREADS, label, random_vector

METHODS = ["auto", "chebyshev", "krylov", "taylor"]


# ------------------------------------------------------------------------ the oracle
def _act(perm: tuple[int, ...], flip: bool, s: int, n: int) -> int:
    """The basis state s with the value of qubit i moved to qubit perm[i], then flipped."""
    t = 0
    for i in range(n):
        if (s >> (n - 1 - i)) & 1:
            t |= 1 << (n - 1 - perm[i])
    return t ^ ((1 << n) - 1) if flip else t


def _elements(
    n: int, gens: list[tuple[tuple[int, ...], bool, complex]]
) -> list[tuple[tuple[int, ...], bool, complex]]:
    """Every element of the group the generators make, with its character (closure)."""
    identity = (tuple(range(n)), False)
    chars = {identity: 1.0 + 0j}
    frontier = [identity]
    while frontier:
        grown = []
        for perm, flip in frontier:
            for gp, gf, gc in gens:
                key = (tuple(gp[perm[i]] for i in range(n)), flip != gf)
                if key not in chars:
                    chars[key] = chars[(perm, flip)] * gc
                    grown.append(key)
        frontier = grown
    return [(p, f, c) for (p, f), c in chars.items()]


def dense_block(
    n: int, ones: int | None, gens: list[tuple[tuple[int, ...], bool, complex]]
) -> tuple[list[int], np.ndarray]:
    """The block's representatives and its basis vectors (columns, 2**n rows):
    sum_g conj(chi(g)) g|r>, normalised."""
    els = _elements(n, gens)
    reps, cols = [], []
    for s in range(2**n):
        if ones is not None and bin(s).count("1") != ones:
            continue
        images = [_act(p, f, s, n) for p, f, _ in els]
        if min(images) != s:
            continue
        v = np.zeros(2**n, dtype=complex)
        for (_, _, c), t in zip(els, images):
            v[t] += np.conj(c)
        if np.linalg.norm(v) < 1e-9:
            continue
        reps.append(s)
        cols.append(v / np.linalg.norm(v))
    return reps, np.array(cols).T.reshape(2**n, len(cols))


def translation(n: int) -> tuple[int, ...]:
    return tuple((i + 1) % n for i in range(n))


def reflection(n: int) -> tuple[int, ...]:
    return tuple(n - 1 - i for i in range(n))


def ring_generators(
    n: int, m: int | None, parity: int | None, flip: int | None
) -> list[tuple[tuple[int, ...], bool, complex]]:
    gens = []
    if m is not None:
        gens.append((translation(n), False, cmath.exp(2j * cmath.pi * m / n)))
    if parity is not None:
        gens.append((reflection(n), False, complex(parity)))
    if flip is not None:
        gens.append((tuple(range(n)), True, complex(flip)))
    return gens


def ring_blocks(
    n: int, ones: int | None, flip: bool
) -> list[tuple[dict[str, int], list[tuple[tuple[int, ...], bool, complex]]]]:
    """Every block of the ring's translations (with the reflection at momentum 0 and pi) and
    the flip: the Sector keywords and the oracle's generators."""
    out = []
    for m in range(n):
        for p in [1, -1] if 2 * m % n == 0 else [None]:
            for z in [1, -1] if flip else [None]:
                kw = {"momentum": m}
                if p is not None:
                    kw["parity"] = p
                if z is not None:
                    kw["flip"] = z
                out.append((kw, ring_generators(n, m, p, z)))
    return out


def torus_translations(lx: int, ly: int) -> tuple[tuple[int, ...], tuple[int, ...]]:
    """The two translations of the periodic square lattice, from its site coordinates."""
    lattice = spinflux.square(lx, ly, periodic=True)
    xy = np.rint(lattice.coordinates).astype(int)
    where = {(int(x), int(y)): k for k, (x, y) in enumerate(xy)}
    tx = tuple(where[((x + 1) % lx, y)] for x, y in map(tuple, xy))
    ty = tuple(where[(x, (y + 1) % ly)] for x, y in map(tuple, xy))
    return tx, ty


def xxz_ring(n: int) -> Hamiltonian:
    nnn = Hamiltonian([(label(n, {a: c, (a + 2) % n: c}), 0.3) for a in range(n) for c in "XY"])
    return spinflux.xxz_chain(n, delta=0.6, periodic=True) + nnn


def tfim_ring(n: int) -> Hamiltonian:
    return spinflux.ising_chain(n, h=0.7, periodic=True)


def block_matrix(H: Hamiltonian, S: Sector) -> np.ndarray:
    op = H.as_linear_operator(sector=S)
    return np.asarray(op @ np.eye(S.dimension, dtype=complex))


# ----------------------------------------------------------------------- spectra
CASES = [
    ("xxz ring", 8, 4, xxz_ring(8), True),
    (
        "xxz ring, odd n and a field",
        7,
        3,
        xxz_ring(7) + Hamiltonian([(label(7, {q: "Z"}), 0.3) for q in range(7)]),
        False,
    ),
    ("tfim ring", 8, None, tfim_ring(8), True),
]


@pytest.mark.parametrize(("name", "n", "ones", "H", "flip"), CASES, ids=[c[0] for c in CASES])
def test_blocks_match_the_dense_projection_and_tile_the_spectrum(
    name: str, n: int, ones: int | None, H: Hamiltonian, flip: bool
) -> None:
    h = H.to_matrix()
    energies = []
    for kw, gens in ring_blocks(n, ones, flip):
        S = Sector(n, ones=ones, **kw)
        reps, V = dense_block(n, ones, gens)
        assert S.states.tolist() == reps, kw
        M = block_matrix(H, S)
        np.testing.assert_allclose(M, V.conj().T @ h @ V, atol=1e-12, err_msg=str(kw))
        energies.extend(np.linalg.eigvalsh(M))
    keep = [s for s in range(2**n) if ones is None or bin(s).count("1") == ones]
    want = np.linalg.eigvalsh(h[np.ix_(keep, keep)])
    np.testing.assert_allclose(np.sort(energies), want, atol=1e-10)


def test_square_lattice_translations_tile_the_spectrum() -> None:
    # The periodic 3 x 3 square lattice, its translations given as permutations.
    lx = ly = 3
    n = lx * ly
    tx, ty = torus_translations(lx, ly)
    H = spinflux.heisenberg(spinflux.square(lx, ly, periodic=True)) + Hamiltonian(
        [(label(n, {q: "Z"}), 0.2) for q in range(n)]
    )
    h = H.to_matrix()
    for ones in (4, 5):
        energies = []
        for kx in range(lx):
            for ky in range(ly):
                cx, cy = cmath.exp(2j * cmath.pi * kx / lx), cmath.exp(2j * cmath.pi * ky / ly)
                S = Sector(n, ones=ones, symmetries=[(tx, cx), (ty, cy)])
                reps, V = dense_block(n, ones, [(tx, False, cx), (ty, False, cy)])
                assert S.states.tolist() == reps
                M = block_matrix(H, S)
                np.testing.assert_allclose(M, V.conj().T @ h @ V, atol=1e-12)
                energies.extend(np.linalg.eigvalsh(M))
        keep = [s for s in range(2**n) if bin(s).count("1") == ones]
        np.testing.assert_allclose(
            np.sort(energies), np.linalg.eigvalsh(h[np.ix_(keep, keep)]), atol=1e-10
        )


# --------------------------------------------------------------------- evolution
BLOCKS = [
    ("xxz k=pi odd parity even flip", xxz_ring(8), dict(ones=4, momentum=4, parity=-1, flip=1)),
    ("xxz k=3", xxz_ring(8), dict(ones=4, momentum=3, flip=-1)),
    ("tfim k=0 even", tfim_ring(8), dict(momentum=0, parity=1, flip=1)),
    ("tfim k=2 odd flip", tfim_ring(8), dict(momentum=2, flip=-1)),
]


@pytest.mark.parametrize(("name", "H", "kw"), BLOCKS, ids=[b[0] for b in BLOCKS])
@pytest.mark.parametrize("method", METHODS)
def test_evolution_in_a_block_against_dense_expm_and_the_full_space(
    name: str, H: Hamiltonian, kw: dict[str, int], method: str
) -> None:
    n = H.num_qubits
    S = Sector(n, **kw)
    M = block_matrix(H, S)
    psi = random_vector(np.random.default_rng(3), S.dimension)
    t = 1.3
    got = spinflux.evolve(H, psi, t, sector=S, method=method, rtol=1e-10, threads=THREADS)
    np.testing.assert_allclose(got, sl.expm(-1j * t * M) @ psi, atol=1e-8)
    full = spinflux.evolve(H, S.embed(psi), t, method=method, rtol=1e-10, threads=THREADS)
    np.testing.assert_allclose(S.embed(got), full, atol=1e-8)


def test_observables_entropies_and_imaginary_time_in_a_block() -> None:
    n = 8
    H = xxz_ring(n)
    S = Sector(n, ones=4, momentum=0, parity=1, flip=1)
    psi = random_vector(np.random.default_rng(5), S.dimension)
    # Symmetric observables: the total ZZ on nearest neighbours, the staggered structure
    # factor at pi.
    zz = Hamiltonian([(label(n, {a: "Z", (a + 1) % n: "Z"}), 1.0) for a in range(n)])
    stag = Hamiltonian(
        [
            (label(n, {a: "Z", b: "Z"}), (-1.0) ** (a - b) / n)
            for a in range(n)
            for b in range(n)
            if a != b
        ]
    )
    cuts = {"half": range(4), "one": [0]}
    times = [0.0, 0.7, 2.0]
    got = spinflux.evolve(
        H,
        psi,
        times,
        sector=S,
        observables={"zz": zz, "stag": stag},
        entropies=cuts,
        threads=THREADS,
    )
    want = spinflux.evolve(
        H,
        S.embed(psi),
        times,
        observables={"zz": zz, "stag": stag},
        entropies=cuts,
        threads=THREADS,
    )
    for name in ("zz", "stag"):
        np.testing.assert_allclose(got.observables[name], want.observables[name], atol=1e-9)
    for name in cuts:
        np.testing.assert_allclose(got.entropies[name], want.entropies[name], atol=1e-9)
    np.testing.assert_allclose(got.overlaps, want.overlaps, atol=1e-9)
    # Without a number of ones the entropy goes through the full space.
    T = Sector(n, momentum=0, parity=1, flip=1)
    phi = random_vector(np.random.default_rng(6), T.dimension)
    assert spinflux.entanglement_entropy(phi, range(3), sector=T) == pytest.approx(
        spinflux.entanglement_entropy(T.embed(phi), range(3)), abs=1e-12
    )

    # Imaginary time to the block's ground state, which is the ring's.
    M = block_matrix(H, S)
    e = np.linalg.eigvalsh(M)
    cooled = spinflux.evolve_imaginary(H, psi, [0.0, 40.0], sector=S, rtol=1e-10, threads=THREADS)
    assert cooled.energies[-1] == pytest.approx(e[0], abs=1e-8)
    assert e[0] == pytest.approx(np.linalg.eigvalsh(H.to_matrix())[0], abs=1e-10)
    # A spectral function in the block: its weight is |A psi|^2, as in the full space
    # (the block's tighter bounds scale the other moments differently).
    got_s = spinflux.spectral_function(H, psi, stag, 32, moments=40, sector=S, threads=THREADS)
    want_s = spinflux.spectral_function(H, S.embed(psi), stag, 32, moments=40, threads=THREADS)
    assert got_s.moments[0] == pytest.approx(want_s.moments[0], rel=1e-12)
    # The density of states of one block runs (its levels are the block's).
    dos = spinflux.density_of_states(
        H, 16, moments=24, samples=4, seed=2, sector=S, threads=THREADS
    )
    assert np.all(np.isfinite(dos.values))


# ------------------------------------------------------------- moving states
def test_embed_project_and_product_states() -> None:
    n = 8
    S = Sector(n, ones=4, momentum=4, parity=-1, flip=-1)
    U = Sector(n, ones=4)
    reps, V = dense_block(n, 4, ring_generators(n, 4, -1, -1))
    psi = random_vector(np.random.default_rng(1), S.dimension)
    np.testing.assert_allclose(S.embed(psi), V @ psi, atol=1e-14)
    np.testing.assert_allclose(S.embed(psi, into=U), U.project(V @ psi), atol=1e-14)
    np.testing.assert_allclose(S.project(S.embed(psi)), psi, atol=1e-14)
    np.testing.assert_allclose(S.project(S.embed(psi, into=U)), psi, atol=1e-14)
    # Any state: the overlaps with the basis; the weight outside is what is left.
    phi = random_vector(np.random.default_rng(2), 2**n)
    got = S.project(phi)
    np.testing.assert_allclose(got, V.conj().T @ phi, atol=1e-14)
    # A product state's part in the block, normalised; a Neel state has one here.
    neel = S.product_state("01010101")
    full = np.zeros(2**n)
    full[int("01010101", 2)] = 1.0
    part = V.conj().T @ full
    np.testing.assert_allclose(neel, part / np.linalg.norm(part), atol=1e-14)
    assert S.index_of(reps[1]) == 1
    with pytest.raises(ValueError, match="representative is 15"):
        S.index_of(int("00011110", 2))
    with pytest.raises(ValueError, match="into must be the U"):
        S.embed(psi, into=Sector(n, ones=3))


def test_the_ferromagnet_has_no_part_at_nonzero_momentum() -> None:
    S = Sector(6, momentum=1)
    with pytest.raises(ValueError, match="'000000' has no part in Sector"):
        S.product_state("000000")


# ------------------------------------------------------------------------ refusals
def test_hamiltonians_and_observables_that_break_the_symmetry_are_refused_naming_a_word() -> None:
    n = 6
    S = Sector(n, ones=3, momentum=0, parity=1, flip=1)
    psi = S.product_state("010101")
    open_chain = spinflux.xxz_chain(n, delta=0.5)
    with pytest.raises(ValueError, match=r"does not commute with the translation.*'IIIIXX'"):
        spinflux.evolve(open_chain, psi, 1.0, sector=S)
    ring = spinflux.xxz_chain(n, delta=0.5, periodic=True)
    z0 = Hamiltonian([(label(n, {0: "Z"}), 1.0)])
    # (evolve measures such an observable on the embedded state instead.)
    with pytest.raises(ValueError, match=r"^a does not commute with the translation"):
        spinflux.correlation(ring, psi, z0, z0, [0.0, 1.0], sector=S)
    field = ring + Hamiltonian([(label(n, {q: "Z"}), 0.1) for q in range(n)])
    with pytest.raises(ValueError, match="spin flip changes the sign of 'ZIIIII'"):
        spinflux.evolve(field, psi, 1.0, sector=S)
    with pytest.raises(ValueError, match="does not conserve the number of ones"):
        spinflux.evolve(tfim_ring(n), psi, 1.0, sector=S)


@pytest.mark.parametrize(
    ("kw", "error", "match"),
    [
        (
            dict(ones=3, momentum=1, parity=1),
            ValueError,
            "inconsistent.*the translation and the reflection do not commute",
        ),
        (dict(ones=2, flip=1), ValueError, "ones = n / 2 = 3, got ones = 2"),
        (dict(parity=2), ValueError, "parity must be \\+1 or -1, got parity = 2"),
        (dict(momentum=1.0), TypeError, "momentum must be an int"),
        (dict(), TypeError, "needs ones=, or a symmetry"),
        (dict(ones=None), TypeError, "^ones must be an int, not NoneType"),
        (
            dict(symmetries=[((1, 2, 0, 3, 4, 5), 1j)]),
            ValueError,
            "the character 1j of symmetry 0 is not a root of unity of its order 3",
        ),
        (
            dict(symmetries=[((0, 0, 1, 2, 3, 4), 1.0)]),
            ValueError,
            "symmetry 0 moves two sites to site 0",
        ),
        (dict(symmetries=[((0, 1, 2), 1.0)]), ValueError, "symmetry 0 has 3 entries"),
        (dict(symmetries="abc"), TypeError, "symmetries must be a list"),
        (
            dict(ones=3, momentum=0, keep_bytes=-1),
            ValueError,
            "keep_bytes must be 0 or more, got -1",
        ),
        (dict(ones=3, momentum=0, keep_bytes=2.0**30), TypeError, "keep_bytes must be an int, not"),
        (dict(ones=3, momentum=0, keep_bytes=True), TypeError, "keep_bytes must be an int, not"),
    ],
)
def test_sector_arguments_are_refused_naming_the_value(
    kw: dict[str, object], error: type[Exception], match: str
) -> None:
    with pytest.raises(error, match=match):
        Sector(6, **kw)  # type: ignore[arg-type]


def test_blocks_compare_hash_copy_and_pickle_by_their_arguments() -> None:
    S = Sector(8, ones=4, momentum=0, parity=1, flip=1)
    assert repr(S) == "Sector(8, ones=4, momentum=0, parity=1, flip=1)"
    for twin in (copy.deepcopy(S), pickle.loads(pickle.dumps(S))):
        assert twin == S and hash(twin) == hash(S)
        assert twin.states.tolist() == S.states.tolist()
    assert Sector(8, ones=4, momentum=0, parity=1, flip=-1) != S
    assert Sector(8, ones=4) != S
    tx, ty = torus_translations(2, 2)
    G = Sector(4, symmetries=[(tx, 1), (ty, -1)])
    assert pickle.loads(pickle.dumps(G)) == G
    assert S.magnetisation == 0 and G.magnetisation is None and G.ones is None
    assert S.group_order == 32 and Sector(8, ones=4).group_order == 1


def test_a_block_gives_the_same_bits_for_every_thread_count() -> None:
    # Large enough for a thread team (the block has 2704 states).
    n = 18
    H = xxz_ring(n)
    S = Sector(n, ones=9, momentum=3)
    assert S.dimension > 2048
    psi = random_vector(np.random.default_rng(4), S.dimension)
    runs = [spinflux.evolve(H, psi, 1.0, sector=S, threads=t) for t in (1, 2, 3)]
    for r in runs[1:]:
        assert r.tobytes() == runs[0].tobytes()


def test_only_the_hamiltonian_keeps_a_blocks_matrix_elements() -> None:
    # An observable is applied a few times per run: keeping its elements would only cost
    # memory. The two ways give the same bits.
    n = 10
    H = xxz_ring(n)
    S = Sector(n, ones=5, momentum=0)
    kept = S._operator(H, "the Hamiltonian")
    formed = S._operator(H, "the observable 'h'")
    assert kept._keeps_entries() and not formed._keeps_entries()
    psi = random_vector(np.random.default_rng(8), S.dimension)
    assert _spinflux._apply(kept, psi, 2).tobytes() == _spinflux._apply(formed, psi, 2).tobytes()


def test_keep_bytes_is_the_budget_of_a_blocks_kept_elements() -> None:
    # The elements are kept up to exactly their size; below it, or at 0, they are formed in
    # every product, with the same bits. A real block keeps one double per element.
    n = 14
    H = xxz_ring(n)
    psi = random_vector(np.random.default_rng(9), Sector(n, ones=7, momentum=0).dimension)
    default = Sector(n, ones=7, momentum=0)
    size = default._operator(H, "the Hamiltonian")._kept_bytes()
    complex_size = Sector(n, ones=7, momentum=1)._operator(H, "the Hamiltonian")._kept_bytes()
    assert 0 < size < complex_size
    want = spinflux.evolve(H, psi, 1.0, sector=default).tobytes()
    for budget, kept in [(size, True), (size - 1, False), (0, False), (10 * size, True)]:
        S = Sector(n, ones=7, momentum=0, keep_bytes=budget)
        op = S._operator(H, "the Hamiltonian")
        assert op._keeps_entries() is kept and op._kept_bytes() == (size if kept else 0)
        # Observables never keep theirs.
        assert not S._operator(H, "the observable 'h'")._keeps_entries()
        assert spinflux.evolve(H, psi, 1.0, sector=S).tobytes() == want
    # A setting of memory, not of the space: compared without it, pickled with it.
    frugal = Sector(n, ones=7, momentum=0, keep_bytes=0)
    assert default == frugal and hash(frugal) == hash(default)
    assert repr(frugal) == "Sector(14, ones=7, momentum=0, keep_bytes=0)"
    twin = pickle.loads(pickle.dumps(frugal))
    assert repr(twin) == repr(frugal) and not twin._operator(H, "the Hamiltonian")._keeps_entries()
    # A U(1) sector's products need no elements: the setting does nothing there.
    assert Sector(n, ones=7, keep_bytes=0).dimension == Sector(n, ones=7).dimension


@pytest.mark.parametrize(
    ("n", "ones", "kw"),
    [
        (10, 5, dict(momentum=0, parity=1, flip=1)),
        (10, 5, dict(momentum=5, parity=-1, flip=-1)),
        (8, None, dict(momentum=0, parity=-1)),
        (8, 4, dict()),
        (8, None, None),
    ],
    ids=["xxz k=0", "xxz k=pi", "tfim k=0 P=-1", "u1 sector", "full space"],
)
def test_a_real_operator_gives_the_blocks_eigenpairs_on_the_real_path(
    n: int, ones: int | None, kw: dict[str, int] | None
) -> None:
    # dtype float64 multiplies a real vector by the real matrix V^T H V (oracle: the dense
    # projection), a complex vector whole, so eigsh takes SciPy's real symmetric path to
    # the lowest eigenpair.
    from scipy.sparse.linalg import eigsh

    H = xxz_ring(n) if ones is not None else tfim_ring(n)
    h = H.to_matrix()
    if kw is None:
        S, V = None, np.eye(2**n)
    elif not kw:
        S = Sector(n, ones=ones)
        V = np.eye(2**n)[:, [s for s in range(2**n) if bin(s).count("1") == ones]]
    else:
        S = Sector(n, ones=ones, **kw)
        gens = ring_generators(n, kw.get("momentum"), kw.get("parity"), kw.get("flip"))
        V = dense_block(n, ones, gens)[1]
    want = V.conj().T @ h @ V
    assert np.abs(want.imag).max() < 1e-12
    op = H.as_linear_operator(sector=S, dtype=np.float64)
    assert op.dtype == np.float64 and op.shape == want.shape
    if S is not None and S.symmetric:
        # The block's own real product, from its kept real elements.
        assert S._operator(H, "the Hamiltonian")._keeps_real_entries()
    rng = np.random.default_rng(11)
    x = rng.normal(size=want.shape[0])
    y = op @ x
    assert y.dtype == np.float64
    np.testing.assert_allclose(y, want.real @ x, atol=1e-12)
    z = x + 1j * rng.normal(size=x.size)
    np.testing.assert_allclose(op @ z, want @ z, atol=1e-12)
    np.testing.assert_allclose(op.H @ z, want.conj().T @ z, atol=1e-12)
    np.testing.assert_allclose(
        op @ np.stack([x, 2 * x], axis=1)[:, 1], 2 * want.real @ x, atol=1e-12
    )
    energy, vector = eigsh(op, k=1, which="SA", tol=1e-12)
    lowest = np.linalg.eigvalsh(want)[0]
    assert vector.dtype == np.float64
    assert abs(energy[0] - lowest) < 1e-9
    np.testing.assert_allclose(want @ vector[:, 0], lowest * vector[:, 0], atol=1e-7)
    # The default stays complex.
    assert H.as_linear_operator(sector=S).dtype == np.complex128


@pytest.mark.parametrize(
    ("H", "sector", "dtype", "error", "match"),
    [
        (xxz_ring(6), None, np.int32, TypeError, "dtype must be numpy.complex128 or numpy.float64"),
        (xxz_ring(6), None, "float32", TypeError, "not 'float32'"),
        (
            Hamiltonian([("XYII", 1.0), ("IIZZ", 1.0)]),
            None,
            np.float64,
            ValueError,
            "the term 'XYII' with the coefficient \\(1\\+0j\\) has matrix elements 1j",
        ),
        (
            xxz_ring(6),
            Sector(6, ones=3, momentum=1),
            float,
            ValueError,
            "Sector\\(6, ones=3, momentum=1\\) \\(dimension 3\\) has complex characters",
        ),
    ],
    ids=["int32", "float32", "imaginary word", "complex block"],
)
def test_a_real_operator_is_refused_for_a_matrix_that_is_not_real(
    H: Hamiltonian, sector: Sector | None, dtype: object, error: type[Exception], match: str
) -> None:
    with pytest.raises(error, match=match):
        H.as_linear_operator(sector=sector, dtype=dtype)
    # Y letters in pairs are real: i * i = -1.
    assert Hamiltonian([("YY", 0.5), ("ZI", 1.0)]).as_linear_operator(dtype=float).dtype == float
