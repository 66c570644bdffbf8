"""Imaginary time, thermal averages and spectral functions against dense eigensystems,
dense exponentials and the free-fermion solution of the Ising chain."""

from __future__ import annotations

import functools
import math
from typing import Any

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.special
from thermal_checks import assert_within_three_error_bars, call_by_name, field
from threadpoolctl import threadpool_limits

import _spinflux as sf
import spinflux

from dense_oracle import THREADS, broadened_peaks, jackson, random_terms

pmp = pytest.mark.parametrize


@pytest.fixture(autouse=True)
def one_blas_thread() -> Any:
    """The dense references on one BLAS thread: a pool spinning on a busy machine takes
    the cores from the products."""
    with threadpool_limits(limits=1, user_api="blas"):
        yield


def random_hamiltonian(n: int, seed: int, identity: complex = 0.0) -> spinflux.Hamiltonian:
    rng = np.random.default_rng(seed)
    terms = random_terms(rng, n, 4 * n)
    return spinflux.Hamiltonian([*terms, ("I" * n, identity)])


# -- imaginary time --------------------------------------------------------------------------


def test_scaled_bessel_values_against_scipy() -> None:
    for z in [0.0, 3e-9, 0.02, 1.0, 17.5, 400.0, 1e5]:
        count = int(40 + 12 * math.sqrt(z))
        got = np.array(sf._bessel_i_scaled(z, count))
        reference = scipy.special.ive(np.arange(count), z)
        np.testing.assert_allclose(got, reference, rtol=1e-12, atol=1e-300)
        assert got[0] + 2 * got[1:].sum() == pytest.approx(1.0, abs=1e-12)


@pmp("z", [-1.0, math.inf, math.nan])
def test_scaled_bessel_refuses_bad_argument(z: float) -> None:
    with pytest.raises(ValueError, match="Bessel argument must be finite and not negative"):
        sf._bessel_i_scaled(z, 4)


@functools.cache
def dense_case(n: int, seed: int) -> tuple[spinflux.Hamiltonian, np.ndarray, np.ndarray]:
    H = random_hamiltonian(n, seed, identity=0.4 + 0.3j)
    rng = np.random.default_rng(seed + 100)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return H, psi, H.to_matrix()


@pmp("n, seed", [(1, 1), (3, 2), (5, 3), (8, 4)])
@pmp("rtol", [1e-5, 1e-10])
def test_matches_dense_expm_relative_to_the_result(n: int, seed: int, rtol: float) -> None:
    H, psi, matrix = dense_case(n, seed)
    taus = [0.0, 0.05, 1.0, 7.5, 50.0]
    result = spinflux.evolve_imaginary(H, psi, taus, rtol=rtol, threads=THREADS)
    # exp(-tau H) = exp(-tau E) exp(-tau (H - E)), E the lowest real part, against overflow.
    shift = np.linalg.eigvalsh(matrix - 0.3j * np.eye(len(psi)))[0]
    for k, tau in enumerate(taus):
        exact = sl.expm(-tau * (matrix - shift * np.eye(len(psi)))) @ psi
        norm = np.linalg.norm(exact)
        # Each step's error is bounded relative to its result; four steps.
        assert result.log_norms[k] == pytest.approx(
            math.log(norm / np.linalg.norm(psi)) - tau * shift, abs=4 * rtol + 1e-11
        )
    assert np.linalg.norm(result.state - exact / norm) <= 4 * rtol + 1e-11
    unnormalised = spinflux.evolve_imaginary(H, psi / 1e150, 1.0, rtol=rtol, normalize=False)
    exact = sl.expm(-matrix) @ psi / 1e150
    assert np.linalg.norm(unnormalised.state - exact) <= (rtol + 1e-12) * np.linalg.norm(exact)


def test_long_tau_energy_reaches_the_ground_energy() -> None:
    H = spinflux.ising_chain(8, h=1.5, periodic=True) + spinflux.Hamiltonian([("ZIIIIIII", 0.3)])
    psi = np.random.default_rng(0).normal(size=256)
    result = spinflux.evolve_imaginary(H, psi, [10.0, 100.0, 1000.0], observables={"H": H})
    ground = np.linalg.eigvalsh(H.to_matrix())[0]
    assert result.energies[-1] == pytest.approx(ground, abs=1e-10)
    np.testing.assert_allclose(result["H"], result.energies, rtol=0, atol=1e-13)
    assert abs(np.linalg.norm(result.state) - 1.0) < 1e-13


def test_relative_accuracy_when_the_bound_lies_far_below_the_ground_energy() -> None:
    # 10 (X_i + Z_i) on each qubit: rows give [-120, 120], the spectrum [-84.9, 84.9]; after
    # tau = 2 the state is e^-70 of what the bound allows, so a single series accurate to
    # 1e-8 relative to |psi| would carry no digit of the result.
    n = 6
    coeffs = 10.0 * (1.0 + 0.1 * np.arange(n))
    H = field(n, "X", coeffs) + field(n, "Z", coeffs)
    lo, _ = sf._spectral_bounds(H._core_hamiltonian())
    ground = np.linalg.eigvalsh(H.to_matrix())[0]
    assert ground - lo > 35.0
    psi = np.random.default_rng(1).normal(size=2**n) + 0j
    for tau in [0.3, 2.0]:
        exact = sl.expm(-tau * H.to_matrix()) @ psi
        result = spinflux.evolve_imaginary(H, psi, tau, rtol=1e-8)
        assert np.linalg.norm(result.state - exact / np.linalg.norm(exact)) < 3e-8
        assert result.log_norms[0] == pytest.approx(
            math.log(np.linalg.norm(exact) / np.linalg.norm(psi)), abs=3e-8
        )


def test_products_grow_like_the_square_root_where_the_bound_is_tight() -> None:
    # -sum X_i: the rows' bound -n is the ground energy.
    n = 8
    H = field(n, "X", -np.ones(n))
    psi = np.random.default_rng(2).normal(size=2**n) + 0j
    products = [spinflux.evolve_imaginary(H, psi, ta / n).products for ta in (100.0, 10000.0)]
    # 100 times longer: 10 times the products for sqrt(tau a), 100 for a linear growth.
    assert products[1] < 12 * products[0]


def test_same_bits_for_every_thread_count() -> None:
    n = 16
    H = spinflux.ising_chain(n, h=0.8, periodic=True)
    psi = np.random.default_rng(3).normal(size=2**n) + 0j
    one, many = (spinflux.evolve_imaginary(H, psi, [0.5, 2.0], threads=t) for t in (1, 5))
    assert np.array_equal(one.state, many.state)
    assert np.array_equal(one.log_norms, many.log_norms)
    t1, t5 = (spinflux.thermal(H, [0.0, 1.0, 3.0], samples=2, seed=7, threads=t) for t in (1, 5))
    for name in ("energy", "specific_heat", "log_partition", "energy_error"):
        assert np.array_equal(getattr(t1, name), getattr(t5, name))
    a = field(n, "Z", np.ones(n))
    s1, s5 = (spinflux.spectral_function(H, psi, a, 64, moments=40, threads=t) for t in (1, 5))
    assert np.array_equal(s1.moments, s5.moments)


def test_progress_reports_and_a_raising_callback_stops_the_call() -> None:
    H = spinflux.ising_chain(12, periodic=True)
    core = H._core_hamiltonian()
    psi = np.random.default_rng(4).normal(size=2**12) + 0j
    calls: list[tuple[int, int]] = []
    _, _, _, made = sf._evolve_imaginary(
        core, psi, 5.0, 1e-8, math.inf, 2, lambda d, t: calls.append((d, t))
    )
    assert calls[-1][0] == calls[-1][1] >= made > 0
    assert all(d <= t for d, t in calls)

    def interrupt(done: int, total: int) -> None:
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        sf._evolve_imaginary(core, psi, 5.0, 1e-8, math.inf, 2, interrupt)
    with pytest.raises(KeyboardInterrupt):
        sf._kpm_moments(core, psi, 400, 2, interrupt)
    pytest.importorskip("tqdm")
    assert spinflux.evolve_imaginary(H, psi, [1.0, 2.0], progress=True).products > 0


# -- thermal averages ------------------------------------------------------------------------


@pmp("seed", [11, 12, 13])
def test_thermal_averages_within_three_error_bars(seed: int) -> None:
    n = 8
    H = spinflux.ising_chain(n, h=0.9) + field(n, "Z", 0.2 * np.cos(np.arange(n)))
    a = field(n, "X", np.ones(n) / n)
    betas = np.array([2.0, 0.0, 0.5, 1.0, 4.0])
    got = spinflux.thermal(H, betas, {"mx": a}, samples=16, seed=seed, threads=THREADS)
    assert_within_three_error_bars(got, H.to_matrix(), {"mx": a.to_matrix()})
    assert got.log_partition[1] == pytest.approx(n * math.log(2), abs=1e-12)
    assert got.specific_heat[1] == 0.0


def test_thermal_energy_of_the_open_ising_chain_against_free_fermions() -> None:
    n, j, h = 20, 1.0, 0.7
    H = spinflux.ising_chain(n, j=j, h=h)
    betas = np.array([0.3, 1.0, 2.5])
    got = spinflux.thermal(H, betas, samples=3, seed=5, threads=THREADS)
    # Jordan-Wigner: H = sum_k eps_k (n_k - 1/2), eps_k the singular values of the
    # bidiagonal matrix with 2h on the diagonal and 2j beside it.
    eps = np.linalg.svd(
        np.diag(np.full(n, 2 * h)) + np.diag(np.full(n - 1, 2 * j), 1), compute_uv=False
    )
    for k, beta in enumerate(betas):
        energy = -np.sum(eps / 2 * np.tanh(beta * eps / 2))
        heat = np.sum((beta * eps / 2) ** 2 / np.cosh(beta * eps / 2) ** 2)
        assert abs(got.energy[k] - energy) <= max(3 * got.energy_error[k], 1e-3 * abs(energy))
        assert abs(got.specific_heat[k] - heat) <= max(3 * got.specific_heat_error[k], 0.02 * heat)


def test_one_sample_has_no_error_bars() -> None:
    got = spinflux.thermal(spinflux.ising_chain(4), [1.0], samples=1, seed=0)
    assert np.isnan(got.energy_error).all() and np.isfinite(got.energy).all()


# -- spectral functions ----------------------------------------------------------------------


@functools.cache
def structure_case(n: int) -> tuple[spinflux.Hamiltonian, spinflux.Hamiltonian, np.ndarray]:
    """An XXZ chain in a staggered field, its ground state and the staggered S^z."""
    H = spinflux.xxz_chain(n, delta=0.6) + field(n, "Z", 0.1 * np.sin(np.arange(n) + 1))
    ground = np.linalg.eigh(H.to_matrix())[1][:, 0]
    a = field(n, "Z", [(-1) ** i / (2 * math.sqrt(n)) for i in range(n)])
    return H, a, ground


@pmp("n", [4, 7, 10])
@pmp("grid", ["points", "chebyshev"])
def test_spectral_function_against_broadened_exact_peaks(n: int, grid: str) -> None:
    H, a, ground = structure_case(n)
    psi = ground * 1.7j  # not normalised
    count = 150
    got = spinflux.spectral_function(
        H, psi, a, np.linspace(-2.0, 12.0, 57) if grid == "points" else 201, moments=count
    )
    matrix = H.to_matrix()
    energies, vectors = np.linalg.eigh(matrix)
    e_psi = energies[0]
    weights = np.abs(vectors.conj().T @ (a.to_matrix() @ ground)) ** 2
    exact = broadened_peaks(
        energies - e_psi, weights, got.omegas, got.center, got.half_width, count
    )
    np.testing.assert_allclose(got.values, exact, rtol=0, atol=1e-10 * exact.max())
    assert got.values.min() >= -1e-12 * got.values.max()  # Jackson's kernel keeps it positive


def test_sum_rules() -> None:
    H, a, ground = structure_case(8)
    rng = np.random.default_rng(4)
    psi = ground + 0.3 * rng.normal(size=ground.size)
    psi_n = psi / np.linalg.norm(psi)
    e_psi = np.vdot(psi_n, H.to_matrix() @ psi_n).real
    am = a.to_matrix()
    first = np.vdot(am @ psi_n, (H.to_matrix() - e_psi * np.eye(len(psi))) @ am @ psi_n).real
    for kernel in ("jackson", "none"):
        got = spinflux.spectral_function(H, psi, a, 300, moments=100, kernel=kernel)
        mu = got.moments
        assert mu[0] == pytest.approx(np.linalg.norm(am @ psi_n) ** 2, rel=1e-13)
        assert got.center * mu[0] + got.half_width * mu[1] == pytest.approx(first, abs=1e-12)
        # Gauss-Chebyshev quadrature on the grid's own points is exact for the series.
        x = (got.omegas - got.center) / got.half_width
        weight = np.pi * got.half_width * np.sqrt(1 - x**2) / len(x)
        assert weight @ got.values == pytest.approx(mu[0], rel=1e-12)
        moment = weight @ (got.omegas * got.values)
        damped = 1.0 if kernel == "none" else jackson(100)[1]
        assert moment == pytest.approx(
            got.center * mu[0] + damped * got.half_width * mu[1], abs=1e-12
        )
    assert got.center * mu[0] + got.half_width * mu[1] == pytest.approx(first, abs=1e-12)


def test_density_of_states_against_the_spectrum() -> None:
    n = 8
    H = random_hamiltonian(n, 9, identity=1.5)
    energies = np.linalg.eigvalsh(H.to_matrix())
    got = spinflux.density_of_states(H, 200, moments=60, samples=30, seed=3)
    assert got.moments[0] == pytest.approx(1.0, rel=1e-13)  # random phases: <r|r> = 2**n
    exact = broadened_peaks(
        energies, np.full(len(energies), 2.0**-n), got.omegas, got.center, got.half_width, 60
    )
    # The stochastic trace's error: about 2**(-n/2) / sqrt(samples) of the peak height.
    assert np.abs(got.values - exact).max() <= 0.05 * exact.max()


# -- bad arguments -------------------------------------------------------------------------

H4 = spinflux.ising_chain(4)
PSI4 = np.ones(16) / 4
A4 = field(4, "Z", np.ones(4))
NON_HERMITIAN = spinflux.Hamiltonian([("XZIY", 1.0 + 0.5j), ("ZZII", 1.0)])


@pmp(
    "call, kwargs, error, match",
    [
        ("evolve_imaginary", {"hamiltonian": "H"}, TypeError, "needs a spinflux.Hamiltonian"),
        ("evolve_imaginary", {"hamiltonian": NON_HERMITIAN}, ValueError, "Hermitian.*Taylor"),
        ("evolve_imaginary", {"taus": [1.0, 0.5]}, ValueError, r"increase.*cannot run back"),
        ("evolve_imaginary", {"taus": -1.0}, ValueError, "not negative"),
        ("evolve_imaginary", {"taus": [0.0, math.nan]}, ValueError, r"taus\[1\] is nan"),
        ("evolve_imaginary", {"taus": "1"}, TypeError, "taus must be a real number"),
        ("evolve_imaginary", {"taus": []}, ValueError, "empty"),
        ("evolve_imaginary", {"taus": 1e300}, ValueError, "too large"),
        ("evolve_imaginary", {"rtol": 0.0}, ValueError, r"rtol must be in \(0, 1\)"),
        ("evolve_imaginary", {"rtol": "1e-8"}, TypeError, "rtol must be a real number"),
        ("evolve_imaginary", {"psi": np.ones(8)}, ValueError, "needs length 16"),
        ("evolve_imaginary", {"psi": np.zeros(16)}, ValueError, "zero vector"),
        ("evolve_imaginary", {"normalize": "yes"}, TypeError, "normalize must be True or False"),
        (
            "evolve_imaginary",
            {"observables": {"a": spinflux.ising_chain(3)}},
            ValueError,
            "acts on 3 qubits",
        ),
        ("evolve_imaginary", {"threads": 0}, ValueError, "threads must be at least 1"),
        ("thermal", {"hamiltonian": NON_HERMITIAN}, ValueError, "needs a Hermitian H"),
        (
            "thermal",
            {"hamiltonian": H4 + spinflux.Hamiltonian([("IIII", 1j)])},
            ValueError,
            "needs a Hermitian H",
        ),
        ("thermal", {"betas": [1.0, -2.0]}, ValueError, r"betas\[1\] is -2.0"),
        ("thermal", {"samples": 0}, ValueError, "samples must be at least 1"),
        ("thermal", {"samples": 2.0}, TypeError, "samples must be an int"),
        ("thermal", {"seed": -1}, ValueError, "seed must not be negative"),
        ("thermal", {"seed": "x"}, TypeError, "seed must be an int or None"),
        ("thermal", {"observables": [A4]}, TypeError, "observables must be a mapping"),
        ("thermal", {"rtol": 2.0}, ValueError, r"rtol must be in \(0, 1\)"),
        ("thermal", {"threads": 1.5}, TypeError, "threads must be an int"),
        ("spectral_function", {"a": "Z"}, TypeError, "a must be a spinflux.Hamiltonian"),
        ("spectral_function", {"a": field(3, "Z", [1, 1, 1])}, ValueError, "a acts on 3 qubits"),
        ("spectral_function", {"hamiltonian": NON_HERMITIAN}, ValueError, "needs a Hermitian H"),
        ("spectral_function", {"omegas": []}, ValueError, "non-empty"),
        ("spectral_function", {"omegas": [0.0, math.inf]}, ValueError, r"omegas\[1\] is inf"),
        ("spectral_function", {"omegas": "0:1"}, TypeError, "omegas must be an int or"),
        ("spectral_function", {"omegas": 0}, ValueError, "omegas must be at least 1"),
        ("spectral_function", {"moments": 0}, ValueError, "moments must be at least 1"),
        ("spectral_function", {"moments": True}, TypeError, "moments must be an int"),
        ("spectral_function", {"kernel": "lorentz"}, ValueError, "unknown kernel 'lorentz'"),
        ("spectral_function", {"psi": np.zeros(16)}, ValueError, "zero vector"),
        ("spectral_function", {"psi": np.ones(4)}, ValueError, "needs length 16"),
        ("density_of_states", {"samples": -3}, ValueError, "samples must be at least 1"),
        ("density_of_states", {"omegas": np.ones((2, 2))}, ValueError, "1-d"),
        ("density_of_states", {"threads": 0}, ValueError, "threads must be at least 1"),
    ],
)
def test_bad_arguments_raise_before_any_work(
    no_work: None, call: str, kwargs: dict[str, Any], error: type, match: str
) -> None:
    defaults: dict[str, dict[str, Any]] = {
        "evolve_imaginary": {"hamiltonian": H4, "psi": PSI4, "taus": [0.0, 1.0]},
        "thermal": {"hamiltonian": H4, "betas": [0.0, 1.0], "observables": {"z": A4}},
        "spectral_function": {"hamiltonian": H4, "psi": PSI4, "a": A4, "omegas": [0.0, 1.0]},
        "density_of_states": {"hamiltonian": H4, "omegas": [0.0, 1.0]},
    }
    with pytest.raises(error, match=match):
        call_by_name(call, {**defaults[call], **kwargs})
