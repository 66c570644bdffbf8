"""Magnetisation sectors against the full space: bases, evolution, measurements, refusals."""

from __future__ import annotations

import itertools
import math

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse.linalg as spl

import spinflux
from spinflux import Hamiltonian, Sector

from dense_oracle import THREADS, dense
from oracle import sparse_matrix

METHODS = ["auto", "chebyshev", "krylov", "taylor"]


def brute_states(n: int, k: int) -> np.ndarray:
    return np.array([s for s in range(2**n) if bin(s).count("1") == k], dtype=np.int64)


def label(n: int, letters: dict[int, str]) -> str:
    return "".join(letters.get(q, "I") for q in range(n))


def conserving_terms(rng: np.random.Generator, n: int) -> list[tuple[str, complex]]:
    """XX + YY on random pairs with random couplings, ZZ, random Z fields,
    XY - YX, a four-body ring exchange and an identity part."""
    terms: list[tuple[str, complex]] = [("I" * n, 0.25)]
    for a in range(n):
        b = int((a + 1 + rng.integers(n - 1)) % n)
        j = float(rng.normal())
        terms += [(label(n, {a: "X", b: "X"}), j), (label(n, {a: "Y", b: "Y"}), j)]
        terms.append((label(n, {a: "Z", b: "Z"}), float(rng.normal())))
        terms.append((label(n, {a: "Z"}), float(rng.normal())))
        d = float(rng.normal())
        c = (a + 1) % n
        terms += [(label(n, {a: "X", c: "Y"}), d), (label(n, {a: "Y", c: "X"}), -d)]
    if n >= 4:
        ring = float(rng.normal()) / 8
        for word, sign in [("XXXX", 1), ("YYYY", 1), ("XXYY", 1), ("YYXX", 1), ("XYYX", 1),
                           ("YXXY", 1), ("XYXY", -1), ("YXYX", -1)]:
            terms.append((label(n, dict(zip([0, 1, 2, 3], word))), sign * ring))
    return [(lab, complex(c)) for lab, c in terms]


def random_sector_state(rng: np.random.Generator, dim: int) -> np.ndarray:
    psi = rng.normal(size=dim) + 1j * rng.normal(size=dim)
    return psi / np.linalg.norm(psi)


# ----------------------------------------------------------------------- basis
def test_states_and_index_of_agree_with_the_sorted_list_for_every_ones_count() -> None:
    for n in range(1, 13):
        for k in range(n + 1):
            S = Sector(n, ones=k)
            want = brute_states(n, k)
            assert S.dimension == math.comb(n, k) == len(want)
            np.testing.assert_array_equal(S.states, want)
            np.testing.assert_array_equal(S.index_of(want), np.arange(len(want)))
            assert S.index_of(int(want[-1])) == len(want) - 1


def test_embed_project_and_product_state() -> None:
    S = Sector(6, ones=3)
    rng = np.random.default_rng(1)
    psi = random_sector_state(rng, S.dimension)
    full = S.embed(psi)
    want = np.zeros(64, dtype=complex)
    want[brute_states(6, 3)] = psi
    np.testing.assert_array_equal(full, want)
    np.testing.assert_array_equal(S.project(full), psi)
    neel = S.product_state("010101")
    np.testing.assert_array_equal(S.embed(neel), spinflux.product_state("010101"))


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda S: S.index_of(7), "7"),
        (lambda S: S.index_of(-1), "-1"),
        (lambda S: S.index_of(1 << 20), str(1 << 20)),
        (lambda S: S.product_state("0111"), "ones"),
        (lambda S: S.product_state("01+1"), "0 or 1"),
        (lambda S: S.embed(np.ones(5)), "length 5"),
        (lambda S: S.project(np.ones(8)), "length"),
        (lambda S: Sector(4, ones=5), "4 qubits"),
        # No qubits: refused, as a state of 2**0 amplitudes is everywhere else.
        (lambda S: Sector(0, ones=0), r"n >= 1 and ones >= 0, got n=0, ones=0"),
        (lambda S: Sector(-2, ones=0), "got n=-2"),
        (lambda S: Sector(3, ones=-1), "ones=-1"),
        (lambda S: Sector(49, ones=1), "1 to 48 qubits, got 49"),
    ],
)
def test_refuses_what_is_not_in_the_sector(call, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        call(Sector(4, ones=2))


# ------------------------------------------------------------------- evolution
def full_space_reference(terms, S: Sector, psi: np.ndarray, t: float) -> np.ndarray:
    """The full-space evolution of the embedded state, projected back (the oracle)."""
    n = S.num_qubits
    full = np.zeros(2**n, dtype=complex)
    full[brute_states(n, S.ones)] = psi
    if n <= 9:
        out = sl.expm(-1j * t * dense(terms)) @ full
    else:
        matrix = sparse_matrix([(c, lab) for lab, c in terms])
        out = spl.expm_multiply(-1j * t * matrix, full)
    return out[brute_states(n, S.ones)]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(("n", "k"), [(4, 2), (7, 3), (10, 5), (12, 4), (14, 7)])
def test_sector_evolution_equals_the_full_space_evolution_projected(method, n, k) -> None:
    rng = np.random.default_rng(n * 31 + k)
    terms = conserving_terms(rng, n)
    H = Hamiltonian(terms)
    S = Sector(n, ones=k)
    psi = random_sector_state(rng, S.dimension)
    got = spinflux.evolve(H, psi, 0.7, sector=S, method=method, rtol=1e-10, threads=THREADS)
    want = full_space_reference(terms, S, psi, 0.7)
    np.testing.assert_allclose(got, want, atol=1e-8)


@pytest.mark.parametrize("method", METHODS)
def test_same_bits_for_every_thread_count(method) -> None:
    rng = np.random.default_rng(5)
    H = Hamiltonian(conserving_terms(rng, 13))
    S = Sector(13, ones=6)
    psi = random_sector_state(rng, S.dimension)
    first = spinflux.evolve(H, psi, 0.4, sector=S, method=method, threads=1)
    for threads in (2, 3, 7, 16):
        again = spinflux.evolve(H, psi, 0.4, sector=S, method=method, threads=threads)
        assert again.tobytes() == first.tobytes(), threads


def test_observables_overlaps_entropies_and_batches_match_the_full_space() -> None:
    rng = np.random.default_rng(8)
    n = 8
    H = spinflux.xxz_chain(n, delta=0.6) + Hamiltonian(
        [(label(n, {q: "Z"}), float(rng.normal())) for q in range(n)]
    )
    S = Sector(n, ones=4)
    psi = np.stack([S.product_state("01010101"), S.product_state("00001111")], axis=1)
    zz = Hamiltonian([(label(n, {0: "Z", 1: "Z"}), 1.0)])
    hop = Hamiltonian([(label(n, {3: "X", 4: "X"}), 1.0), (label(n, {3: "Y", 4: "Y"}), 1.0)])
    cuts = {"half": range(4), "one": [0], "odd": [1, 3, 6]}
    times = [0.0, 0.5, 1.5]
    got = spinflux.evolve(H, psi, times, sector=S, observables={"zz": zz, "hop": hop},
                          entropies=cuts, threads=THREADS)
    full = np.stack([S.embed(psi[:, b]) for b in range(2)], axis=1)
    want = spinflux.evolve(H, full, times, observables={"zz": zz, "hop": hop},
                           entropies=cuts, threads=THREADS)
    np.testing.assert_allclose(got.overlaps, want.overlaps, atol=1e-9)
    for name in ("zz", "hop"):
        np.testing.assert_allclose(got.observables[name], want.observables[name], atol=1e-9)
    for name in cuts:
        np.testing.assert_allclose(got.entropies[name], want.entropies[name], atol=1e-9)
    assert got.state.shape == (S.dimension, 2)
    np.testing.assert_allclose(
        np.stack([S.embed(got.state[:, b]) for b in range(2)], axis=1), want.state, atol=1e-9
    )


def test_driven_hamiltonian_in_a_sector() -> None:
    n = 7
    S = Sector(n, ones=3)
    hop = spinflux.xxz_chain(n, delta=0.0)
    zz = Hamiltonian([(label(n, {q: "Z", q + 1: "Z"}), 1.0) for q in range(n - 1)])
    drive = spinflux.TimeDependentHamiltonian([(hop, 1.0), (zz, lambda t: np.cos(2 * t))])
    psi = S.product_state("0101010")
    # The full space plans its Chebyshev steps on the interval from the parts'
    # bounds, the sector on its own: both held well inside the comparison.
    got = spinflux.evolve(drive, psi, [0.3, 1.0], sector=S, max_step=0.01, rtol=1e-11,
                          threads=THREADS)
    want = spinflux.evolve(drive, S.embed(psi), [0.3, 1.0], max_step=0.01, rtol=1e-11,
                           threads=THREADS)
    np.testing.assert_allclose(S.embed(got.state), want.state, atol=1e-9)


def test_progress_reports_in_a_sector(monkeypatch) -> None:
    pytest.importorskip("tqdm")
    S = Sector(10, ones=5)
    H = spinflux.xxz_chain(10)
    out = spinflux.evolve(H, S.product_state("0101010101"), [0.5, 1.0], sector=S,
                          progress=True, threads=THREADS)
    assert out.state.shape == (S.dimension,)


# ------------------------------------------------------------------- refusals
@pytest.mark.parametrize(
    ("terms", "named"),
    [
        ([("ZZII", 1.0), ("IXII", 0.5)], "IXII"),  # a transverse field
        ([("XXII", 1.0), ("IZZI", 1.0)], "XXII"),  # a lone XX
        ([("XXII", 1.0), ("YYII", -1.0)], "XXII"),  # XX - YY creates pairs
    ],
)
def test_refuses_a_hamiltonian_that_leaves_the_sector(terms, named: str) -> None:
    S = Sector(4, ones=2)
    with pytest.raises(ValueError, match=f"'{named}'"):
        spinflux.evolve(Hamiltonian(terms), S.product_state("0101"), 1.0, sector=S)


def test_refuses_an_observable_that_leaves_the_sector_naming_it() -> None:
    S = Sector(4, ones=2)
    H = spinflux.xxz_chain(4)
    with pytest.raises(ValueError, match=r"'sx'.*'XIII'"):
        spinflux.evolve(H, S.product_state("0101"), [0.0, 1.0], sector=S,
                        observables={"sx": Hamiltonian([("XIII", 1.0)])})


def test_refuses_a_full_space_state_with_a_sector() -> None:
    S = Sector(4, ones=2)
    with pytest.raises(ValueError, match="length 16"):
        spinflux.evolve(spinflux.xxz_chain(4), spinflux.product_state("0101"), 1.0, sector=S)


# ---------------------------------------------------------------- measurements
def test_sector_entropies_equal_the_full_space_entropies_at_every_cut() -> None:
    rng = np.random.default_rng(3)
    for n, k in [(6, 3), (9, 4), (10, 2)]:
        S = Sector(n, ones=k)
        psi = random_sector_state(rng, S.dimension)
        full = S.embed(psi)
        for size in range(n + 1):
            for cut in itertools.islice(itertools.combinations(range(n), size), 6):
                for renyi in (1, 2, math.inf):
                    got = spinflux.entanglement_entropy(psi, cut, sector=S, renyi=renyi)
                    want = spinflux.entanglement_entropy(full, cut, renyi=renyi)
                    assert got == pytest.approx(want, abs=1e-10), (n, k, cut, renyi)


def test_eigsh_in_a_sector_finds_its_ground_energy() -> None:
    n = 10
    rng = np.random.default_rng(4)
    terms = conserving_terms(rng, n)
    H = Hamiltonian(terms)
    matrix = sparse_matrix([(c, lab) for lab, c in terms])
    for k in (3, 5):
        S = Sector(n, ones=k)
        idx = brute_states(n, k)
        block = matrix[idx][:, idx].toarray()
        want = np.linalg.eigvalsh(block)[0]
        got = spl.eigsh(H.as_linear_operator(sector=S), k=1, which="SA")[0][0]
        assert got == pytest.approx(want, abs=1e-8)


def test_correlation_in_a_sector_equals_the_full_space_one() -> None:
    n = 8
    S = Sector(n, ones=4)
    H = spinflux.xxz_chain(n, delta=0.3)
    a = Hamiltonian([(label(n, {2: "Z"}), 1.0)])
    b = Hamiltonian([(label(n, {5: "Z"}), 1.0), (label(n, {4: "X", 5: "X"}), 0.5),
                     (label(n, {4: "Y", 5: "Y"}), 0.5)])
    psi = S.product_state("01010101")
    got = spinflux.correlation(H, psi, a, b, [0.0, 0.5, 1.0], sector=S, threads=THREADS)
    want = spinflux.correlation(H, S.embed(psi), a, b, [0.0, 0.5, 1.0], threads=THREADS)
    np.testing.assert_allclose(got, want, atol=1e-9)


@pytest.mark.parametrize("method", ["chebyshev", "krylov", "taylor"])
def test_a_raising_progress_callback_stops_a_sector_evolution(method) -> None:
    # The path Ctrl-C takes: the core polls Python between products and
    # stops with the exception it finds there.
    import _spinflux

    S = Sector(16, ones=8)
    op = _spinflux._SectorOperator(spinflux.xxz_chain(16)._core_hamiltonian(), S._core)
    calls = []

    def interrupt(done: int, total: int) -> None:
        calls.append((done, total))
        raise KeyboardInterrupt

    evolve = getattr(_spinflux, f"_sector_evolve_{'higham' if method == 'taylor' else method}")
    with pytest.raises(KeyboardInterrupt):
        evolve(op, S.product_state("01" * 8), 50.0, 1e-8, THREADS, interrupt)
    assert len(calls) == 1 and calls[0][0] < calls[0][1]


# ------------------------------------------------- scale, rounding floor, saving
@pytest.mark.parametrize("scale", [1e-300, 1e-160, 1e160])
def test_sector_measurements_do_not_depend_on_psi_scale(scale: float) -> None:
    n = 8
    S = Sector(n, ones=4)
    H = spinflux.xxz_chain(n, delta=0.7) + Hamiltonian([(label(n, {1: "Z"}), 0.4)])
    zz = Hamiltonian([(label(n, {0: "Z", 1: "Z"}), 1.0)])
    hop = Hamiltonian([(label(n, {3: "X", 4: "X"}), 1.0), (label(n, {3: "Y", 4: "Y"}), 1.0)])
    psi = random_sector_state(np.random.default_rng(3), S.dimension)
    times = [0.0, 0.6, 1.3]
    kw = dict(sector=S, observables={"zz": zz, "hop": hop}, entropies={"half": range(4)},
              threads=THREADS)
    unit = spinflux.evolve(H, psi, times, **kw)
    got = spinflux.evolve(H, psi * scale, times, **kw)
    np.testing.assert_allclose(got.overlaps, unit.overlaps, rtol=1e-12, atol=0)
    for name in ("zz", "hop"):
        np.testing.assert_allclose(got.observables[name], unit.observables[name], atol=1e-12)
    np.testing.assert_allclose(got.entropies["half"], unit.entropies["half"], atol=1e-12)
    np.testing.assert_allclose(got.state / scale, unit.state, atol=1e-12)
    corr = spinflux.correlation(H, psi * scale, zz, hop, times, sector=S, threads=THREADS)
    want = spinflux.correlation(H, S.embed(psi), zz, hop, times, threads=THREADS)
    np.testing.assert_allclose(corr, want, atol=1e-9)
    entropy = spinflux.entanglement_entropy(got.state[:, 0] if got.state.ndim == 2
                                            else got.state, range(4), sector=S)
    assert entropy == pytest.approx(unit.entropies["half"][-1], abs=1e-12)


@pytest.mark.parametrize("method", ["auto", "chebyshev", "krylov", "taylor"])
def test_sector_rtol_below_the_rounding_floor_is_refused(method: str) -> None:
    n = 6
    S = Sector(n, ones=3)
    H = spinflux.xxz_chain(n, delta=0.5)
    psi = S.product_state("010101")
    below = "is below the rounding floor"
    with pytest.raises(ValueError, match=r"from t = 0\.0 to t = 2\.0: rtol=1e-30 " + below):
        spinflux.evolve(H, psi, 2.0, sector=S, method=method, rtol=1e-30)
    with pytest.raises(ValueError, match=below):
        spinflux.correlation(H, psi, H, H, [2.0], sector=S, method=method, rtol=1e-30)
    drive = spinflux.TimeDependentHamiltonian([(H, 1.0)])
    with pytest.raises(ValueError, match=below):
        spinflux.evolve(drive, psi, 2.0, sector=S, max_step=2.0, method=method, rtol=1e-30)


def test_save_with_a_sector_is_refused_before_any_file(tmp_path) -> None:
    S = Sector(6, ones=3)
    path = tmp_path / "run.h5"
    with pytest.raises(ValueError, match="save= does not take sector="):
        spinflux.evolve(spinflux.xxz_chain(6), S.product_state("010101"), [0.5], sector=S,
                        save=path)
    assert not path.exists()
