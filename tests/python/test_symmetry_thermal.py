"""Thermal traces over every block of a symmetry choice, and spectra that move from one
momentum block into another, against the dense matrices of small rings."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import spinflux
from spinflux import Hamiltonian, Sector

from dense_oracle import THREADS, broadened_peaks

pmp = pytest.mark.parametrize


@pytest.fixture(autouse=True)
def one_blas_thread() -> Any:
    with threadpool_limits(limits=1, user_api="blas"):
        yield


def ring_bonds(n: int, letters: str) -> Hamiltonian:
    """sum_i P_i P_(i+1) around the ring, P each of letters (translation invariant)."""
    terms = []
    for i in range(n):
        for p in letters:
            word = ["I"] * n
            word[i] = word[(i + 1) % n] = p
            terms.append(("".join(word), 1.0))
    return Hamiltonian(terms)


def with_ones(n: int, **switches: bool) -> list[Sector]:
    """The blocks of every number of ones, each split by the switched-on symmetries."""
    return [b for k in range(n + 1) for b in spinflux.blocks(n, ones=k, **switches)]


def ones_states(n: int, k: int | None) -> np.ndarray:
    """The full-space indices with k ones (every index for None)."""
    states = np.arange(2**n)
    return states if k is None else states[[bin(s).count("1") == k for s in states]]


# The models, their blocks and the states they span: small blocks traced exactly, larger
# ones sampled, and both.
TRACES = {
    # Every (ones, momentum) block of a ring: all small, all exact.
    "xxz ring, ones and momentum": (
        lambda: spinflux.xxz_chain(8, delta=0.7, periodic=True),
        lambda: with_ones(8, momentum=True),
        None,
    ),
    # Momentum, reflection and flip at half filling, as spinflux.blocks lists them: the
    # trace over the U(1) sector.
    "heisenberg ring, k, parity and flip at half filling": (
        lambda: spinflux.xxz_chain(10, delta=1.0, periodic=True),
        lambda: list(spinflux.blocks(10, ones=5, momentum=True, parity=True, flip=True)),
        5,
    ),
    # The transverse-field ring's two spin-flip blocks: both sampled.
    "tfim ring, flip": (
        lambda: spinflux.ising_chain(10, h=0.8, periodic=True),
        lambda: spinflux.blocks(10, flip=True),
        None,
    ),
    # The U(1) sectors of a ring: the outer ones exact, the middle ones sampled.
    "xxz ring, ones": (
        lambda: spinflux.xxz_chain(11, delta=-0.4, periodic=True),
        lambda: with_ones(11),
        None,
    ),
}


def exact_averages(h: np.ndarray, a: np.ndarray, betas: list[float]) -> dict[str, np.ndarray]:
    """The Gibbs averages of the dense real symmetric h at each beta: energy, specific
    heat, ln Z and <a>."""
    w, vectors = np.linalg.eigh(h.real)
    diagonal = np.sum(vectors * (a.real @ vectors), axis=0)
    rows = []
    for beta in betas:
        p = np.exp(-beta * (w - w[0]))
        log_z = math.log(p.sum()) - beta * w[0]
        p /= p.sum()
        energy = p @ w
        rows.append((energy, beta**2 * (p @ (w - energy) ** 2), log_z, p @ diagonal))
    names = ("energy", "specific_heat", "log_partition", "bonds")
    return dict(zip(names, np.array(rows).T))


@pmp("case", list(TRACES))
def test_trace_over_every_block_against_the_full_spectrum(case: str) -> None:
    model, blocks, ones = TRACES[case]
    H = model()
    S = list(blocks())
    n = H.num_qubits
    states = ones_states(n, ones)
    bonds = ring_bonds(n, "X" if ones is None and S[0].ones is None else "Z")
    h, a = (op.to_matrix()[np.ix_(states, states)] for op in (H, bonds))
    assert not h.imag.any() and not a.imag.any()
    assert sum(b.dimension for b in S) == len(states)
    betas = [0.0, 0.3, 1.0, 2.5]
    got = spinflux.thermal(H, betas, {"bonds": bonds}, samples=8, seed=3, sector=S, threads=THREADS)
    assert got.log_partition[0] == pytest.approx(math.log(len(states)), abs=1e-12)
    if all(b.dimension <= 256 for b in S):
        # Every block exact: no statistical error at all.
        assert np.all(got.energy_error == 0.0)
    for name, exact in exact_averages(h, a, betas).items():
        value = got[name] if name == "bonds" else getattr(got, name)
        error = got.observable_errors[name] if name == "bonds" else getattr(got, f"{name}_error")
        assert np.all(np.abs(value - exact) <= 3 * error + 1e-10), name


def test_trace_over_some_blocks_is_that_of_their_states() -> None:
    # The k = 0 and k = pi blocks of the ring at half filling: their states only.
    H = spinflux.xxz_chain(8, delta=0.5, periodic=True)
    S = [Sector(8, ones=4, momentum=0), Sector(8, ones=4, momentum=4)]
    got = spinflux.thermal(H, [0.0, 1.0], samples=2, seed=0, sector=S)
    rows = [np.linalg.eigvalsh(H.as_linear_operator(sector=b) @ np.eye(b.dimension)) for b in S]
    levels = np.concatenate(rows)
    assert got.log_partition[0] == pytest.approx(math.log(len(levels)), abs=1e-12)
    assert got.log_partition[1] == pytest.approx(math.log(np.exp(-levels).sum()), abs=1e-10)


def test_sampled_blocks_same_bits_for_every_thread_count() -> None:
    H = spinflux.ising_chain(11, h=1.1, periodic=True)
    S = [Sector(11, flip=1), Sector(11, flip=-1)]
    one, two = (
        spinflux.thermal(H, [0.5, 2.0], samples=2, seed=7, sector=S, threads=t) for t in (1, 2)
    )
    assert one.energy.tobytes() == two.energy.tobytes()
    assert one.log_partition_error.tobytes() == two.log_partition_error.tobytes()


@pmp(
    ("blocks", "message"),
    [
        ([], "empty list"),
        ([Sector(6, ones=3, momentum=1), Sector(6, ones=3, momentum=7)], "share states"),
        ([Sector(6, ones=3, momentum=0), Sector(6, ones=3)], "share states"),
        ([Sector(6, ones=3, momentum=0), Sector(6, momentum=1)], "share states"),
        ([Sector(6, ones=3, momentum=0), Sector(6, ones=3, momentum=0, flip=1)], "share states"),
        ([Sector(6, ones=3, momentum=1), Sector(6, ones=3, flip=1)], "share states"),
    ],
)
def test_blocks_that_do_not_make_a_trace_are_refused(blocks: list[Sector], message: str) -> None:
    H = spinflux.xxz_chain(6, delta=0.5, periodic=True)
    with pytest.raises(ValueError, match=message):
        spinflux.thermal(H, 1.0, sector=blocks)


def test_an_observable_that_leaves_a_block_is_refused_before_any_work() -> None:
    H = spinflux.xxz_chain(6, delta=0.5, periodic=True)
    S = with_ones(6, momentum=True)
    z0 = Hamiltonian([("ZIIIII", 1.0)])  # not translation invariant
    with pytest.raises(ValueError, match="the observable 'z0'"):
        spinflux.thermal(H, 1.0, {"z0": z0}, sector=S)
    with pytest.raises(TypeError, match=r"sector\[1\] must be a spinflux.Sector"):
        spinflux.thermal(H, 1.0, sector=[S[0], "k = 1"])


@pmp("case", list(TRACES))
def test_density_of_states_over_every_block_against_the_full_spectrum(case: str) -> None:
    model, blocks, ones = TRACES[case]
    H = model()
    S = list(blocks())
    states = ones_states(H.num_qubits, ones)
    levels = np.linalg.eigvalsh(H.to_matrix()[np.ix_(states, states)].real)
    rho = spinflux.density_of_states(H, 80, moments=48, samples=8, seed=5, sector=S)
    # The exact moments of the levels on the result's interval.
    x = (levels - rho.center) / rho.half_width
    exact = np.cos(np.outer(np.arange(48), np.arccos(x))).mean(axis=1)
    assert rho.moments[0] == pytest.approx(1.0, abs=1e-12)
    if all(b.dimension <= 256 for b in S):
        assert np.allclose(rho.moments, exact, atol=1e-10)
        weights = np.full(len(levels), 1.0 / len(levels))
        expected = broadened_peaks(levels, weights, rho.omegas, rho.center, rho.half_width, 48)
        assert np.allclose(rho.values, expected, atol=1e-9)
    else:
        # Random phases: each moment within a few of 1 / sqrt(states * samples).
        assert np.abs(rho.moments - exact).max() < 5.0 / math.sqrt(len(levels) * 8)


def test_moments_on_bounds_that_miss_the_spectrum_are_refused() -> None:
    import _spinflux

    H = spinflux.xxz_chain(6, delta=0.5, periodic=True)
    op = Sector(6, ones=3, momentum=0)._restrict(H._core_hamiltonian(), "H")
    lo, hi = _spinflux._spectral_bounds(op)
    v = np.ones(Sector(6, ones=3, momentum=0).dimension, dtype=np.complex128)
    _, center, half = _spinflux._kpm_moments(op, v, 4, 1, None, (lo - 1.0, hi))
    assert center - half <= lo - 1.0 and center + half >= hi
    with pytest.raises(ValueError, match="do not enclose the operator's"):
        _spinflux._kpm_moments(op, v, 4, 1, None, (lo + 0.5, hi))


# -- S(q, omega) from one momentum block into another ---------------------------------------


def sz_q(n: int, p: int) -> Hamiltonian:
    """S^z_q = sum_j e^(i q j) Z_j / sqrt(n) at q = 2 pi p / n."""
    return Hamiltonian(
        [
            ("I" * j + "Z" + "I" * (n - 1 - j), np.exp(2j * np.pi * p * j / n) / np.sqrt(n))
            for j in range(n)
        ]
    )


def ground_block(H: Hamiltonian, blocks: list[Sector]) -> tuple[Sector, np.ndarray]:
    """The block that holds the ground state of H, and the ground state in it."""
    lowest = []
    for b in blocks:
        w, v = np.linalg.eigh(H.as_linear_operator(sector=b) @ np.eye(b.dimension))
        lowest.append((w[0], b, v[:, 0]))
    _, b, psi = min(lowest, key=lambda item: item[0])
    return b, psi


# (model, the blocks searched for its ground state, the U(1) sector's ones or None)
RINGS = {
    "heisenberg, k, parity and flip": (
        lambda: spinflux.xxz_chain(10, delta=1.0, periodic=True),
        lambda: spinflux.blocks(10, ones=5, momentum=True, parity=True, flip=True),
        5,
    ),
    "xxz, k only": (
        lambda: spinflux.xxz_chain(8, delta=0.6, periodic=True),
        lambda: spinflux.blocks(8, ones=4, momentum=True),
        4,
    ),
    "tfim, k and flip": (
        lambda: spinflux.ising_chain(10, h=0.7, periodic=True),
        lambda: spinflux.blocks(10, momentum=True, flip=True),
        None,
    ),
}


@pmp("ring", list(RINGS))
@pmp("p", [1, 3])
def test_structure_factor_into_the_block_of_k_minus_q_against_dense(ring: str, p: int) -> None:
    model, blocks, ones = RINGS[ring]
    H = model()
    n = H.num_qubits
    source, psi = ground_block(H, list(blocks()))
    flip = source._symmetry_args[2]
    target = Sector(
        n,
        ones=ones,
        momentum=(source._symmetry_args[0] - p) % n,
        flip=None if flip is None else -flip,
    )
    A = sz_q(n, p)
    omegas = np.linspace(-0.5, 8.0, 60)
    got = spinflux.spectral_function(
        H, 2.0 * psi, A, omegas, moments=96, sector=source, into=target, threads=THREADS
    )
    # The dense oracle: the ground state of the U(1) sector (or full space), A's weights
    # over all levels, each delta broadened on the result's interval.
    states = ones_states(n, ones)
    h, a = (op.to_matrix()[np.ix_(states, states)] for op in (H, A))
    w, v = np.linalg.eigh(h)
    assert w[1] - w[0] > 1e-6  # a unique ground state
    weights = np.abs(v.conj().T @ a @ v[:, 0]) ** 2
    excitation = w - w[0]
    expected = broadened_peaks(excitation, weights, omegas, got.center, got.half_width, 96)
    assert np.allclose(got.values, expected, atol=1e-8)
    # Sum rules, kernel-free: the weight <A^dagger A> and the first moment.
    first = got.center * got.moments[0] + got.half_width * got.moments[1]
    assert got.moments[0] == pytest.approx(weights.sum(), abs=1e-10)
    assert first == pytest.approx(weights @ excitation, abs=1e-9)


def test_structure_factor_into_another_block_is_refused() -> None:
    H = spinflux.xxz_chain(8, delta=1.0, periodic=True)
    source = Sector(8, ones=4, momentum=0, parity=1, flip=1)
    psi = np.linalg.eigh(H.as_linear_operator(sector=source) @ np.eye(source.dimension))[1][:, 0]
    wrong = Sector(8, ones=4, momentum=1, flip=-1)  # S^z_q takes k = 0 to m = -1, not 1
    with pytest.raises(ValueError, match=r"of its weight outside Sector\(8, ones=4, momentum=1"):
        spinflux.spectral_function(H, psi, sz_q(8, 1), 10, sector=source, into=wrong)
    with pytest.raises(TypeError, match=r"into must be a spinflux.Sector"):
        spinflux.spectral_function(H, psi, sz_q(8, 1), 10, sector=source, into=7)  # type: ignore[arg-type]


def test_a_q_that_changes_the_ones_goes_through_the_full_space() -> None:
    # A = sum_j e^(i q j) (X_j + i Y_j) / (2 sqrt n) takes a one off: from the ground state
    # at half filling into the block of one one fewer and momentum m - p.
    n, p = 8, 3
    H = spinflux.xxz_chain(n, delta=0.4, periodic=True)
    source, psi = ground_block(H, list(spinflux.blocks(n, ones=4, momentum=True)))
    terms = []
    for j in range(n):
        phase = np.exp(2j * np.pi * p * j / n) / (2 * np.sqrt(n))
        terms += [("I" * j + "X" + "I" * (n - 1 - j), phase)]
        terms += [("I" * j + "Y" + "I" * (n - 1 - j), 1j * phase)]
    A = Hamiltonian(terms)
    into = Sector(n, ones=3, momentum=(source._symmetry_args[0] - p) % n)
    got = spinflux.spectral_function(H, psi, A, 5, moments=64, sector=source, into=into)
    w, v = np.linalg.eigh(H.to_matrix())
    ground = v[:, 0] if w[1] - w[0] > 1e-9 else None
    assert ground is not None
    weights = np.abs(v.conj().T @ A.to_matrix() @ ground) ** 2
    first = got.center * got.moments[0] + got.half_width * got.moments[1]
    assert got.moments[0] == pytest.approx(weights.sum(), abs=1e-10)
    assert first == pytest.approx(weights @ (w - w[0]), abs=1e-9)
