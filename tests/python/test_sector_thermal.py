"""Imaginary time, thermal averages and spectra in a magnetisation sector, against the dense
matrix of the sector's block and the full-space results of the embedded states."""

from __future__ import annotations

import functools
import math
from typing import Any

import numpy as np
import pytest
import scipy.linalg as sl
from thermal_checks import assert_within_three_error_bars, call_by_name, field
from threadpoolctl import threadpool_limits

import spinflux
from spinflux import Hamiltonian, Sector

from dense_oracle import (
    THREADS,
    broadened_peaks,
    brute_states,
    conserving_terms,
    random_vector,
    sparse,
)

pmp = pytest.mark.parametrize


@pytest.fixture(autouse=True)
def one_blas_thread() -> Any:
    with threadpool_limits(limits=1, user_api="blas"):
        yield


@functools.cache
def sector_case(n: int, k: int, scale: float = 1.0) -> tuple[Hamiltonian, Sector, np.ndarray]:
    """A random H that conserves the ones, its sector and the dense block of the sector
    (rows and columns of the sector's states in the full matrix)."""
    terms = [(lab, scale * c) for lab, c in conserving_terms(np.random.default_rng(10 * n + k), n)]
    states = brute_states(n, k)
    matrix = sparse(terms).tocsr()
    return Hamiltonian(terms), Sector(n, ones=k), matrix[states][:, states].toarray()


def block(op: Hamiltonian, S: Sector) -> np.ndarray:
    states = brute_states(S.num_qubits, S.ones)
    return op.to_matrix()[np.ix_(states, states)]


def power_moments(spectrum: spinflux.Spectrum, count: int) -> np.ndarray:
    """int omega**m S(omega) d omega for m < count, from the undamped Chebyshev moments
    (omega = center + half_width * x)."""
    c, a = spectrum.center, spectrum.half_width
    x_powers = [
        np.polynomial.chebyshev.poly2cheb(np.eye(m + 1)[m]) @ spectrum.moments[: m + 1]
        for m in range(count)
    ]
    return np.array(
        [
            sum(math.comb(m, j) * c ** (m - j) * a**j * x_powers[j] for j in range(m + 1))
            for m in range(count)
        ]
    )


# -- imaginary time --------------------------------------------------------------------------


@pmp(("n", "k"), [(3, 0), (4, 2), (6, 3), (7, 2)])
def test_imaginary_time_in_a_sector_against_dense_and_the_full_space(n: int, k: int) -> None:
    H, S, h = sector_case(n, k)
    psi = 3.0 * random_vector(np.random.default_rng(n), S.dimension)
    z0 = Hamiltonian([("Z" + "I" * (n - 1), 1.0)])
    taus = [0.0, 0.3, 2.0, 30.0]
    got = spinflux.evolve_imaginary(
        H, psi, taus, sector=S, observables={"z0": z0}, rtol=1e-10, threads=THREADS
    )
    z = block(z0, S)
    # exp(-tau H) = exp(-tau E0) exp(-tau (H - E0)): the second factor does not overflow.
    e0 = np.linalg.eigvalsh(h)[0]
    for tau, log_norm, energy, z_value in zip(taus, got.log_norms, got.energies, got["z0"]):
        phi = sl.expm(-tau * (h - e0 * np.eye(len(h)))) @ psi
        assert log_norm == pytest.approx(math.log(np.linalg.norm(phi) / 3.0) - tau * e0, abs=1e-8)
        unit = phi / np.linalg.norm(phi)
        assert energy == pytest.approx(np.vdot(unit, h @ unit).real, abs=1e-8)
        assert z_value == pytest.approx(np.vdot(unit, z @ unit).real, abs=1e-8)
    np.testing.assert_allclose(got.state, unit, atol=1e-8)
    # The sector's ground energy, not the full space's.
    assert got.energies[-1] == pytest.approx(e0, abs=1e-8)

    full = spinflux.evolve_imaginary(H, S.embed(psi), taus, rtol=1e-10, threads=THREADS)
    np.testing.assert_allclose(S.project(full.state), got.state, atol=1e-8)
    np.testing.assert_allclose(full.log_norms, got.log_norms, atol=1e-8)

    raw = spinflux.evolve_imaginary(H, psi, 2.0, sector=S, normalize=False, threads=THREADS)
    phi = sl.expm(-2.0 * h) @ psi
    assert np.linalg.norm(raw.state - phi) <= 1e-8 * np.linalg.norm(phi)


# -- thermal averages ------------------------------------------------------------------------


@pmp("seed", [21, 22, 23])
def test_thermal_averages_in_a_sector_within_three_error_bars(seed: int) -> None:
    n, k = 9, 4
    H, S, h = sector_case(n, k, 0.3)
    hop = Hamiltonian([("XX" + "I" * (n - 2), 0.5), ("YY" + "I" * (n - 2), 0.5)])
    betas = np.array([1.0, 0.0, 0.4, 2.0])
    got = spinflux.thermal(H, betas, {"hop": hop}, samples=16, seed=seed, threads=THREADS, sector=S)
    # The Gibbs sums over the sector's basis.
    assert_within_three_error_bars(got, h, {"hop": block(hop, S)})
    assert got.log_partition[1] == pytest.approx(math.log(S.dimension), abs=1e-12)


def test_thermal_of_a_one_state_sector_is_exact() -> None:
    # All ones: one state, so every random state is it and the averages carry no noise.
    n = 5
    H = spinflux.xxz_chain(n, delta=0.7) + field(n, "Z", np.arange(n) / 4)
    S = Sector(n, ones=n)
    energy = float(block(H, S)[0, 0].real)
    betas = [0.0, 1.0, 3.0]
    got = spinflux.thermal(H, betas, samples=3, seed=0, sector=S)
    np.testing.assert_allclose(got.energy, energy, atol=1e-12)
    np.testing.assert_allclose(got.specific_heat, 0.0, atol=1e-10)
    np.testing.assert_allclose(got.log_partition, -energy * np.array(betas), atol=1e-10)


def test_sector_samples_are_the_same_bits_for_every_thread_count() -> None:
    H, S, _ = sector_case(12, 5, 0.3)
    a = field(12, "Z", np.ones(12) / 12)
    t1, t5 = (
        spinflux.thermal(H, [0.0, 1.0], {"m": a}, samples=2, seed=7, threads=t, sector=S)
        for t in (1, 5)
    )
    for name in ("energy", "specific_heat", "log_partition", "energy_error"):
        assert np.array_equal(getattr(t1, name), getattr(t5, name))
    assert np.array_equal(t1["m"], t5["m"])
    d1, d5 = (
        spinflux.density_of_states(H, 32, moments=20, samples=2, seed=3, threads=t, sector=S)
        for t in (1, 5)
    )
    assert np.array_equal(d1.moments, d5.moments)
    psi = random_vector(np.random.default_rng(5), S.dimension)
    i1, i5 = (spinflux.evolve_imaginary(H, psi, [0.5, 2.0], threads=t, sector=S) for t in (1, 5))
    assert np.array_equal(i1.state, i5.state) and np.array_equal(i1.log_norms, i5.log_norms)


# -- spectral functions ----------------------------------------------------------------------


@pmp(("n", "k"), [(6, 3), (9, 4)])
def test_spectral_function_in_a_sector_against_exact_peaks_and_the_full_space(
    n: int, k: int
) -> None:
    H = spinflux.xxz_chain(n, delta=0.6) + field(n, "Z", 0.1 * np.sin(np.arange(n) + 1))
    a = field(n, "Z", [(-1) ** i / (2 * math.sqrt(n)) for i in range(n)])
    S = Sector(n, ones=k)
    h = block(H, S)
    energies, vectors = np.linalg.eigh(h)
    psi = 1.7j * vectors[:, 0]
    count = 120
    got = spinflux.spectral_function(H, psi, a, 201, moments=count, sector=S, threads=THREADS)
    v0 = block(a, S) @ vectors[:, 0]
    weights = np.abs(vectors.conj().T @ v0) ** 2
    exact = broadened_peaks(
        energies - energies[0], weights, got.omegas, got.center, got.half_width, count
    )
    np.testing.assert_allclose(got.values, exact, rtol=0, atol=1e-10 * exact.max())

    # The full space of the embedded state: the same sum rules <v0|(H - E_psi)^m|v0>.
    full = spinflux.spectral_function(H, S.embed(psi), a, 201, moments=count, threads=THREADS)
    shifted = h - energies[0] * np.eye(len(h))
    dense_rules = [np.vdot(v0, np.linalg.matrix_power(shifted, m) @ v0).real for m in range(4)]
    np.testing.assert_allclose(power_moments(got, 4), dense_rules, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(power_moments(full, 4), dense_rules, rtol=1e-10, atol=1e-12)


def test_density_of_states_in_a_sector_against_its_levels() -> None:
    n, k = 10, 4
    H, S, h = sector_case(n, k)
    energies = np.linalg.eigvalsh(h)
    got = spinflux.density_of_states(H, 200, moments=40, samples=40, seed=3, sector=S)
    # Random phases of the sector: <r|r> = sector.dimension, the trace's normalisation.
    assert got.moments[0] == pytest.approx(1.0, rel=1e-13)
    exact = broadened_peaks(
        energies,
        np.full(len(energies), 1 / S.dimension),
        got.omegas,
        got.center,
        got.half_width,
        40,
    )
    # The stochastic trace's error: about dimension**-1/2 / sqrt(samples) of the peak height.
    assert np.abs(got.values - exact).max() <= 0.05 * exact.max()


# -- refusals --------------------------------------------------------------------------------

S4 = Sector(4, ones=2)
H4 = spinflux.xxz_chain(4, delta=0.5)
PSI4 = S4.product_state("0101")
SX = Hamiltonian([("XIII", 1.0)])
SZ = field(4, "Z", np.ones(4))
FIELD = H4 + Hamiltonian([("IXII", 0.5)])


@pmp(
    "call, kwargs, error, match",
    [
        ("evolve_imaginary", {"hamiltonian": FIELD}, ValueError, "the Hamiltonian.*'IXII'"),
        ("evolve_imaginary", {"observables": {"sx": SX}}, ValueError, r"'sx'.*'XIII'"),
        ("evolve_imaginary", {"psi": np.ones(16)}, ValueError, "length 16.*needs length 6"),
        ("evolve_imaginary", {"sector": Sector(5, ones=2)}, ValueError, "4 qubits.*on 5"),
        ("evolve_imaginary", {"sector": 2}, TypeError, "sector must be a spinflux.Sector"),
        ("thermal", {"hamiltonian": FIELD}, ValueError, "the Hamiltonian.*'IXII'"),
        ("thermal", {"observables": {"sx": SX}}, ValueError, r"'sx'.*'XIII'"),
        ("thermal", {"sector": "S"}, TypeError, "sector must be a spinflux.Sector"),
        ("spectral_function", {"hamiltonian": FIELD}, ValueError, "the Hamiltonian.*'IXII'"),
        ("spectral_function", {"a": SX}, ValueError, "a does not conserve.*'XIII'"),
        ("spectral_function", {"psi": np.ones(16)}, ValueError, "length 16.*needs length 6"),
        ("spectral_function", {"psi": np.zeros(6)}, ValueError, "zero vector"),
        ("density_of_states", {"hamiltonian": FIELD}, ValueError, "the Hamiltonian.*'IXII'"),
        ("density_of_states", {"sector": Sector(3, ones=1)}, ValueError, "4 qubits.*on 3"),
    ],
)
def test_sector_refusals_before_any_work(
    no_work: None, call: str, kwargs: dict[str, Any], error: type, match: str
) -> None:
    defaults: dict[str, dict[str, Any]] = {
        "evolve_imaginary": {"hamiltonian": H4, "psi": PSI4, "taus": [0.0, 1.0]},
        "thermal": {"hamiltonian": H4, "betas": [0.0, 1.0], "observables": {"z": SZ}},
        "spectral_function": {"hamiltonian": H4, "psi": PSI4, "a": SZ, "omegas": 16},
        "density_of_states": {"hamiltonian": H4, "omegas": 16},
    }
    with pytest.raises(error, match=match):
        call_by_name(call, {**defaults[call], "sector": S4, **kwargs})
