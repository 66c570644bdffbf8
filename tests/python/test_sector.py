"""Magnetisation sectors against the full space: bases, evolution, measurements, refusals."""

from __future__ import annotations

import copy
import itertools
import math
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse.linalg as spl

import spinflux
from spinflux import Hamiltonian, Sector

from dense_oracle import (
    RING_EXCHANGE,
    THREADS,
    brute_states,
    conserving_terms,
    dense,
    label,
    random_vector,
    sparse,
)

METHODS = ["auto", "chebyshev", "krylov", "taylor"]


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


def states_from_positions(n: int, k: int) -> np.ndarray:
    """The states with k ones, from the positions of the ones (or of the zeros), sorted."""
    few, by_zeros = (n - k, True) if 2 * k > n else (k, False)
    full = 2**n - 1
    out = []
    for pos in itertools.combinations(range(n), few):
        s = sum(1 << p for p in pos)
        out.append(full ^ s if by_zeros else s)
    return np.array(sorted(out), dtype=np.int64)


# Few ones or few zeros among many qubits: far fewer states than 2**(n/2).
@pytest.mark.parametrize(
    ("n", "k"), [(48, 2), (48, 46), (40, 3), (40, 37), (48, 1), (48, 48), (45, 2), (33, 31)]
)
def test_small_sectors_of_many_qubits_list_and_rank_their_states(n: int, k: int) -> None:
    S = Sector(n, ones=k)
    want = states_from_positions(n, k)
    assert S.dimension == math.comb(n, k) == len(want)
    np.testing.assert_array_equal(S.states, want)
    np.testing.assert_array_equal(S.index_of(want), np.arange(len(want)))
    shuffled = np.random.default_rng(n + k).permutation(len(want))
    np.testing.assert_array_equal(S.index_of(want[shuffled]), shuffled)


def sector_matrix(terms: list[tuple[str, complex]], states: np.ndarray) -> np.ndarray:
    """H between the given basis states, word by word from the labels (letter 0 on the most
    significant bit): X flips its bit, Z gives (-1)^bit, Y flips with i (-1)^bit. What the
    words send elsewhere must cancel."""
    n = len(terms[0][0])
    states = np.asarray(states, dtype=np.int64)
    order = np.argsort(states)
    M = np.zeros((len(states), len(states)), dtype=np.complex128)
    elsewhere: dict[tuple[int, int], complex] = {}
    columns = np.arange(len(states))
    for word, c in terms:
        flip = sum(1 << (n - 1 - q) for q, p in enumerate(word) if p in "XY")
        sign = sum(1 << (n - 1 - q) for q, p in enumerate(word) if p in "YZ")
        amp = complex(c) * 1j ** word.count("Y")
        images = states ^ flip
        signs = np.array([(-1) ** bin(v).count("1") for v in (states & sign).tolist()])
        at = np.searchsorted(states[order], images)
        inside = (at < len(states)) & (states[order][np.minimum(at, len(states) - 1)] == images)
        np.add.at(M, (order[at[inside]], columns[inside]), amp * signs[inside])
        for t, j, v in zip(images[~inside], columns[~inside], amp * signs[~inside]):
            elsewhere[int(t), int(j)] = elsewhere.get((int(t), int(j)), 0.0) + v
    assert max(map(abs, elsewhere.values()), default=0.0) < 1e-12
    return M


def test_evolve_in_a_sector_of_48_qubits_with_two_ones_equals_the_dense_oracle() -> None:
    n, k, t = 48, 2, 0.9
    terms = conserving_terms(np.random.default_rng(48), n)
    S = Sector(n, ones=k)
    M = sector_matrix(terms, states_from_positions(n, k))
    psi = random_vector(np.random.default_rng(5), S.dimension)
    want = sl.expm(-1j * t * M) @ psi
    for method in ("chebyshev", "krylov", "taylor"):
        got = spinflux.evolve(
            Hamiltonian(terms), psi, t, sector=S, method=method, rtol=1e-10, threads=THREADS
        )
        np.testing.assert_allclose(got, want, atol=1e-8, err_msg=method)


def test_small_sectors_of_48_qubits_evolve_in_little_memory() -> None:
    """The tables of a sector grow with its dimension, not with 2**(n/2): an evolution of
    1128 amplitudes fits in a process limited to 1 GiB of address space."""
    script = textwrap.dedent(
        """
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import spinflux
        for n, k, pattern in [(48, 2, "1" * 2 + "0" * 46), (48, 46, "0" * 2 + "1" * 46),
                              (47, 1, "1" + "0" * 46)]:
            S = spinflux.Sector(n, ones=k)
            psi = spinflux.evolve(spinflux.xxz_chain(n, delta=0.5), S.product_state(pattern),
                                  1.0, sector=S)
            assert abs(float((abs(psi) ** 2).sum()) - 1.0) < 1e-9
        """
    )
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 0, done.stderr[-2000:]


def test_embed_project_and_product_state() -> None:
    S = Sector(6, ones=3)
    rng = np.random.default_rng(1)
    psi = random_vector(rng, S.dimension)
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
        (lambda S: Sector(0, ones=0), r"n from 1 to 48 qubits, got n = 0$"),
        (lambda S: Sector(-2, ones=0), "got n = -2$"),
        (lambda S: Sector(3, ones=-1), "ones from 0 to 3, got ones = -1$"),
        (lambda S: Sector(49, ones=1), "1 to 48 qubits, got n = 49$"),
    ],
)
def test_refuses_what_is_not_in_the_sector(call, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        call(Sector(4, ones=2))


# Counts of any size and kind: each refusal names the argument, its range and the
# value as given, whatever the core can hold.
@pytest.mark.parametrize(
    ("n", "ones", "error", "message"),
    [
        (2**64 + 3, 1, ValueError, rf"n from 1 to 48 qubits, got n = {2**64 + 3}$"),
        (2**64, 1, ValueError, rf"n from 1 to 48 qubits, got n = {2**64}$"),
        (-(2**70), 1, ValueError, rf"n from 1 to 48 qubits, got n = {-(2**70)}$"),
        (2**63, 1, ValueError, rf"n from 1 to 48 qubits, got n = {2**63}$"),
        (6, 2**64, ValueError, rf"n = 6 qubits needs ones from 0 to 6, got ones = {2**64}$"),
        (6, -1, ValueError, r"n = 6 qubits needs ones from 0 to 6, got ones = -1$"),
        (6, 7, ValueError, r"n = 6 qubits needs ones from 0 to 6, got ones = 7$"),
        # n is checked first, as it is when both fit.
        (60, 2**64, ValueError, r"n from 1 to 48 qubits, got n = 60$"),
        (-3, -1, ValueError, r"n from 1 to 48 qubits, got n = -3$"),
        (True, 1, TypeError, r"^n must be an int, not bool: True$"),
        (6, np.bool_(True), TypeError, r"^ones must be an int, not bool"),
        (4.0, 2, TypeError, r"^n must be an int, not float: 4.0$"),
        (6, 3.0, TypeError, r"^ones must be an int, not float: 3.0$"),
        ("6", 3, TypeError, r"^n must be an int, not str"),
        (6, None, TypeError, r"^ones must be an int, not NoneType"),
    ],
)
def test_sector_counts_out_of_range_or_of_another_type_are_refused_by_name(
    n, ones, error, message
) -> None:
    with pytest.raises(error, match=message):
        Sector(n, ones=ones)


@pytest.mark.parametrize(
    "duplicate", [copy.copy, copy.deepcopy, lambda S: pickle.loads(pickle.dumps(S))]
)
def test_a_sector_copies_and_pickles_as_its_counts(duplicate) -> None:
    S = Sector(6, ones=3)
    H = spinflux.xxz_chain(6)
    psi = spinflux.evolve(H, S.product_state("010101"), 0.4, sector=S)
    T = duplicate(S)
    assert T == S and T is not S and repr(T) == "Sector(6, ones=3)"
    np.testing.assert_array_equal(T.states, S.states)
    np.testing.assert_array_equal(spinflux.evolve(H, T.product_state("010101"), 0.4, sector=T), psi)


def test_numpy_integer_counts_make_the_same_sector() -> None:
    S = Sector(np.int64(6), ones=np.uint8(3))
    assert Sector(6, ones=3) == S
    assert (type(S.num_qubits), type(S.ones)) == (int, int)
    np.testing.assert_array_equal(S.states, brute_states(6, 3))


@pytest.mark.parametrize(
    "states", [[], (), np.array([], dtype=np.int64), np.zeros((2, 0)), np.array([], dtype=np.uint8)]
)
def test_index_of_nothing_is_an_empty_array_of_the_same_shape(states) -> None:
    got = Sector(6, ones=3).index_of(states)
    assert isinstance(got, np.ndarray)
    assert got.dtype == np.int64
    assert got.shape == np.shape(states)


@pytest.mark.parametrize(
    ("states", "named"),
    [
        (2**70, 2**70),
        ([7, 2**64], 2**64),
        ([7, -(2**64)], -(2**64)),
        ([[7], [2**65 + 7]], 2**65 + 7),
    ],
)
def test_index_of_states_beyond_64_bits_names_them(states, named: int) -> None:
    with pytest.raises(ValueError, match=rf"the state {named} is not in Sector\(6, ones=3\)"):
        Sector(6, ones=3).index_of(states)


def test_index_of_python_ints_in_an_object_array() -> None:
    S = Sector(6, ones=3)
    np.testing.assert_array_equal(S.index_of(np.array([7, 56], dtype=object)), [0, 19])


# ------------------------------------------------------------------- evolution
def full_space_reference(terms, S: Sector, psi: np.ndarray, t: float) -> np.ndarray:
    """The full-space evolution of the embedded state, projected back (the oracle)."""
    n = S.num_qubits
    full = np.zeros(2**n, dtype=complex)
    full[brute_states(n, S.ones)] = psi
    if n <= 9:
        out = sl.expm(-1j * t * dense(terms)) @ full
    else:
        matrix = sparse(terms)
        out = spl.expm_multiply(-1j * t * matrix, full)
    return out[brute_states(n, S.ones)]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(("n", "k"), [(4, 2), (7, 3), (10, 5), (12, 4), (14, 7)])
def test_sector_evolution_equals_the_full_space_evolution_projected(method, n, k) -> None:
    rng = np.random.default_rng(n * 31 + k)
    terms = conserving_terms(rng, n)
    H = Hamiltonian(terms)
    S = Sector(n, ones=k)
    psi = random_vector(rng, S.dimension)
    got = spinflux.evolve(H, psi, 0.7, sector=S, method=method, rtol=1e-10, threads=THREADS)
    want = full_space_reference(terms, S, psi, 0.7)
    np.testing.assert_allclose(got, want, atol=1e-8)


@pytest.mark.parametrize("method", METHODS)
def test_same_bits_for_every_thread_count(method) -> None:
    rng = np.random.default_rng(5)
    H = Hamiltonian(conserving_terms(rng, 13))
    S = Sector(13, ones=6)
    psi = random_vector(rng, S.dimension)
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
    got = spinflux.evolve(
        H, psi, times, sector=S, observables={"zz": zz, "hop": hop}, entropies=cuts, threads=THREADS
    )
    full = np.stack([S.embed(psi[:, b]) for b in range(2)], axis=1)
    want = spinflux.evolve(
        H, full, times, observables={"zz": zz, "hop": hop}, entropies=cuts, threads=THREADS
    )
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
    got = spinflux.evolve(
        drive, psi, [0.3, 1.0], sector=S, max_step=0.01, rtol=1e-11, threads=THREADS
    )
    want = spinflux.evolve(
        drive, S.embed(psi), [0.3, 1.0], max_step=0.01, rtol=1e-11, threads=THREADS
    )
    np.testing.assert_allclose(S.embed(got.state), want.state, atol=1e-9)


def test_progress_reports_in_a_sector(monkeypatch) -> None:
    pytest.importorskip("tqdm")
    S = Sector(10, ones=5)
    H = spinflux.xxz_chain(10)
    out = spinflux.evolve(
        H, S.product_state("0101010101"), [0.5, 1.0], sector=S, progress=True, threads=THREADS
    )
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


def leaking_weight(terms: list[tuple[str, complex]], k: int) -> float:
    """The dense oracle's largest element of H between k ones and another number of ones."""
    M = dense(terms)
    ones = np.array([bin(s).count("1") for s in range(M.shape[0])])
    return float(np.max(np.abs(M[np.ix_(ones != k, ones == k)])))


# However large a constant or a diagonal, an off-diagonal term that changes the number
# of ones is refused: only its own group's words set what counts as rounding.
@pytest.mark.parametrize(
    ("terms", "named"),
    [
        ([("IIII", 1e10), ("ZZII", 1), ("XXII", 1), ("YYII", 1), ("XIII", 1e-3)], "XIII"),
        ([("IIII", 1e15), ("IXXI", 1e-9)], "IXXI"),
        (
            [
                ("ZZII", 1e8),
                ("IZZI", -1e8),
                ("ZIIZ", 3e7),
                ("XXII", 1),
                ("YYII", 1),
                ("IIXI", 1e-6),
            ],
            "IIXI",
        ),
        # XX + YY off by 1e-6: a pair-creating part of 5e-7 beside a huge identity.
        ([("IIII", 1e12), ("IIXX", 1.0), ("IIYY", 1.0 + 1e-6)], "IIXX"),
        (
            [("IIII", -1e14), ("ZIII", 1e14), ("XYII", 1e-4), ("YXII", -1e-4), ("IXZY", 1e-12)],
            "IXZY",
        ),
    ],
)
def test_refuses_a_tiny_leaving_term_beside_a_large_constant_or_diagonal(terms, named) -> None:
    assert leaking_weight(terms, 2) > 0.0  # the oracle: it does leave the sector
    S = Sector(4, ones=2)
    with pytest.raises(ValueError, match=f"'{named}'"):
        spinflux.evolve(Hamiltonian(terms), S.product_state("0101"), 1.0, sector=S)


# Groups whose words cancel outside the sector (to rounding) are taken, with every
# constant and diagonal, and nothing of the evolution is lost.
@pytest.mark.parametrize(
    "terms",
    [
        [("IIII", 1e10), ("ZZII", 1), ("XXII", 1), ("YYII", 1)],
        [("ZZII", 1e5), ("IIZZ", 1e5), ("IXXI", 0.1 + 0.2), ("IYYI", 0.3)],
        [
            ("IIII", 1e12),
            ("ZIZI", 1e6),
            ("IXYI", 0.5),
            ("IYXI", -0.5),
            ("XIIX", 2e-9),
            ("YIIY", 2e-9),
        ],
        [("IIII", 1e9)] + [(w, s * 0.125) for w, s in RING_EXCHANGE],
    ],
)
def test_takes_cancelling_groups_beside_large_constants_losing_nothing(terms) -> None:
    S = Sector(4, ones=2)
    assert leaking_weight(terms, 2) <= 1e-15
    psi = random_vector(np.random.default_rng(4), S.dimension)
    t = 0.7
    got = spinflux.evolve(Hamiltonian(terms), psi, t, sector=S, threads=THREADS)
    # The constant only turns the global phase (whose rounding grows with it): compare
    # without it, in the full space, up to that phase.
    rest = [(w, c) for w, c in terms if set(w) != {"I"}]
    want = S.project(sl.expm(-1j * t * dense(rest)) @ S.embed(psi))
    overlap = np.vdot(want, got)
    np.testing.assert_allclose(got, want * overlap / abs(overlap), atol=1e-9)


def test_refuses_an_observable_that_leaves_the_sector_naming_it() -> None:
    S = Sector(4, ones=2)
    H = spinflux.xxz_chain(4)
    with pytest.raises(ValueError, match=r"'sx'.*'XIII'"):
        spinflux.evolve(
            H,
            S.product_state("0101"),
            [0.0, 1.0],
            sector=S,
            observables={"sx": Hamiltonian([("XIII", 1.0)])},
        )


def test_refuses_a_full_space_state_with_a_sector() -> None:
    S = Sector(4, ones=2)
    with pytest.raises(ValueError, match="length 16"):
        spinflux.evolve(spinflux.xxz_chain(4), spinflux.product_state("0101"), 1.0, sector=S)


# ---------------------------------------------------------------- measurements
def test_sector_entropies_equal_the_full_space_entropies_at_every_cut() -> None:
    rng = np.random.default_rng(3)
    for n, k in [(6, 3), (9, 4), (10, 2)]:
        S = Sector(n, ones=k)
        psi = random_vector(rng, S.dimension)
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
    matrix = sparse(terms)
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
    b = Hamiltonian(
        [
            (label(n, {5: "Z"}), 1.0),
            (label(n, {4: "X", 5: "X"}), 0.5),
            (label(n, {4: "Y", 5: "Y"}), 0.5),
        ]
    )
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

    evolve = getattr(_spinflux, f"_evolve_{'higham' if method == 'taylor' else method}")
    with pytest.raises(KeyboardInterrupt):
        evolve(op, S.product_state("01" * 8), 50.0, 1e-8, THREADS, interrupt)
    assert len(calls) == 1 and calls[0][0] < calls[0][1]


def test_every_entry_takes_the_sector_operator_as_an_operator() -> None:
    # One entry per operation, for the full space and the sector alike; the
    # expectation (once full-space only) against the dense block.
    import _spinflux

    n, k = 9, 4
    rng = np.random.default_rng(11)
    H = Hamiltonian(conserving_terms(rng, n))
    S = Sector(n, ones=k)
    op = _spinflux._SectorOperator(H._core_hamiltonian(), S._core)
    assert isinstance(op, _spinflux._Operator)
    assert isinstance(H._core_hamiltonian(), _spinflux._Operator)
    psi = random_vector(rng, S.dimension)
    block = sparse(list(H.terms)).toarray()[np.ix_(S.states, S.states)]
    np.testing.assert_allclose(
        _spinflux._expectation(op, psi, THREADS), np.vdot(psi, block @ psi), rtol=1e-12
    )
    np.testing.assert_allclose(_spinflux._apply(op, psi, THREADS), block @ psi, atol=1e-12)
    step = _spinflux._Workspace(op, "chebyshev")._step(psi, 0.6, 1e-10, THREADS)
    np.testing.assert_allclose(step, sl.expm(-0.6j * block) @ psi, atol=1e-9)


# ------------------------------------------------- scale, rounding floor, saving
@pytest.mark.parametrize("scale", [1e-300, 1e-160, 1e160])
def test_sector_measurements_do_not_depend_on_psi_scale(scale: float) -> None:
    n = 8
    S = Sector(n, ones=4)
    H = spinflux.xxz_chain(n, delta=0.7) + Hamiltonian([(label(n, {1: "Z"}), 0.4)])
    zz = Hamiltonian([(label(n, {0: "Z", 1: "Z"}), 1.0)])
    hop = Hamiltonian([(label(n, {3: "X", 4: "X"}), 1.0), (label(n, {3: "Y", 4: "Y"}), 1.0)])
    psi = random_vector(np.random.default_rng(3), S.dimension)
    times = [0.0, 0.6, 1.3]
    kw = dict(
        sector=S, observables={"zz": zz, "hop": hop}, entropies={"half": range(4)}, threads=THREADS
    )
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
    entropy = spinflux.entanglement_entropy(
        got.state[:, 0] if got.state.ndim == 2 else got.state, range(4), sector=S
    )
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


def test_save_with_a_sector_of_other_qubits_is_refused_before_any_file(tmp_path) -> None:
    S = Sector(7, ones=3)
    path = tmp_path / "run.h5"
    with pytest.raises(ValueError, match="acts on 6 qubits, but the sector of 7 qubits"):
        spinflux.evolve(
            spinflux.xxz_chain(6), S.product_state("0101010"), [0.5], sector=S, save=path
        )
    assert not path.exists()
