"""Imaginary time, thermal averages and spectra across ranks, under ``mpirun -np P``.

Each is compared with its single-process function on the whole state. On one rank the
sums are those of one process, so the results are the same bits; on more ranks each sum
is the ranks' partial sums added in rank order, which rounds differently: agreement to
rounding (relative 1e-12). Every global value is the same bits on every rank.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import pytest
import scipy.sparse.linalg

import spinflux

mpi = pytest.importorskip("spinflux.mpi")
from mpi4py import MPI  # noqa: E402

COMM = MPI.COMM_WORLD
THREADS = 2
N = 12
H = spinflux.xxz_chain(N, delta=0.6, periodic=True) + spinflux.Hamiltonian(
    [("X" + "I" * (N - 1), 0.3), ("I" * (N - 1) + "Z", -0.2)]
)
MZ = spinflux.Hamiltonian([("I" * q + "Z" + "I" * (N - q - 1), 1.0 / N) for q in range(N)])


def local(vector: np.ndarray) -> np.ndarray:
    span = mpi.local_range(N)
    return vector[span.start : span.stop].copy()


def whole_state(seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return rng.standard_normal(2**N) + 1j * rng.standard_normal(2**N)


def assert_agrees(got: object, want: object, what: str) -> None:
    """Bits on one rank, else to rounding; and the same bits on every rank."""
    got_a, want_a = np.asarray(got), np.asarray(want)
    if COMM.Get_size() == 1:
        assert got_a.tobytes() == want_a.tobytes(), what
    else:
        scale = max(float(np.abs(want_a).max()), 1e-300)
        np.testing.assert_allclose(got_a, want_a, rtol=1e-12, atol=1e-12 * scale, err_msg=what)
    assert all(b == got_a.tobytes() for b in COMM.allgather(got_a.tobytes())), what


def assert_state_agrees(got: np.ndarray, want: np.ndarray) -> None:
    """This rank's chunk against the whole state's: bits on one rank, else to rounding."""
    want_local = local(want)
    if COMM.Get_size() == 1:
        assert got.tobytes() == want_local.tobytes()
    else:
        error = COMM.allreduce(float(np.abs(got - want_local).max()), op=MPI.MAX)
        assert error <= 1e-12 * np.abs(want).max()


@pytest.mark.parametrize("normalize", [True, False])
def test_imaginary_time_agrees_with_one_process(normalize: bool) -> None:
    psi = whole_state(3)
    taus = [0.0, 0.4, 1.5, 6.0]
    want = spinflux.evolve_imaginary(
        H, psi, taus, observables={"mz": MZ}, normalize=normalize, threads=THREADS
    )
    got = mpi.evolve_imaginary(
        H, local(psi), taus, observables={"mz": MZ}, normalize=normalize, threads=THREADS
    )
    assert_agrees(got.log_norms, want.log_norms, "log_norms")
    assert_agrees(got.energies, want.energies, "energies")
    assert_agrees(got.observables["mz"], want.observables["mz"], "mz")
    assert got.products == want.products
    assert_state_agrees(got.state, want.state)


def test_imaginary_time_reaches_the_ground_state_from_a_state_zero_on_most_ranks() -> None:
    # |0...0> + |1...1>: every rank but the first and the last holds zeros only.
    psi = np.zeros(2**N, dtype=np.complex128)
    psi[0] = psi[-1] = 1.0
    ising = spinflux.ising_chain(N, h=0.8, periodic=True)
    got = mpi.evolve_imaginary(ising, local(psi), [30.0], threads=THREADS)
    ground = scipy.sparse.linalg.eigsh(ising.to_sparse(), k=1, which="SA")[0][0]
    assert abs(got.energies[-1] - ground) < 1e-8 * abs(ground)


def test_thermal_agrees_with_one_process_and_one_seed_serves_every_rank() -> None:
    betas = [0.0, 0.3, 1.0, 2.0]
    want = spinflux.thermal(H, betas, {"mz": MZ}, samples=3, seed=11, threads=THREADS)
    got = mpi.thermal(H, betas, {"mz": MZ}, samples=3, seed=11, threads=THREADS)
    for name in (
        "energy",
        "energy_error",
        "specific_heat",
        "specific_heat_error",
        "log_partition",
        "log_partition_error",
    ):
        assert_agrees(getattr(got, name), getattr(want, name), name)
    assert_agrees(got.observables["mz"], want.observables["mz"], "mz")
    # beta = 0: Z = 2**N exactly, whatever the samples.
    np.testing.assert_allclose(got.log_partition[0], N * np.log(2.0), rtol=1e-13)
    unseeded = mpi.thermal(H, [0.5], samples=2, threads=THREADS)
    assert len(set(COMM.allgather(unseeded.energy.tobytes()))) == 1


def test_spectral_function_and_density_of_states_agree_with_one_process() -> None:
    psi = whole_state(5)
    want = spinflux.spectral_function(H, psi, MZ, 48, moments=60, threads=THREADS)
    got = mpi.spectral_function(H, local(psi), MZ, 48, moments=60, threads=THREADS)
    assert_agrees(got.moments, want.moments, "moments")
    assert_agrees(got.values, want.values, "values")
    assert (got.center, got.half_width) == (want.center, want.half_width)
    want = spinflux.density_of_states(H, 48, moments=60, samples=2, seed=7, threads=THREADS)
    got = mpi.density_of_states(H, 48, moments=60, samples=2, seed=7, threads=THREADS)
    assert_agrees(got.moments, want.moments, "moments")
    assert_agrees(got.values, want.values, "values")
    # The trace's moment 0 is 1 for every random-phase state.
    assert got.moments[0] == pytest.approx(1.0, rel=1e-14)


def short_on(rank: int, psi: np.ndarray) -> np.ndarray:
    return psi[:-1].copy() if COMM.Get_rank() == rank else psi


@pytest.mark.parametrize(
    "call",
    [
        lambda psi, last: mpi.evolve_imaginary(H, short_on(last, psi), 1.0, threads=THREADS),
        lambda psi, last: mpi.spectral_function(
            H, short_on(last, psi), MZ, 16, moments=8, threads=THREADS
        ),
    ],
    ids=["evolve_imaginary", "spectral_function"],
)
def test_a_chunk_of_the_wrong_length_on_one_rank_is_raised_on_every_rank(
    call: Callable[..., object], hang_guard: None
) -> None:
    last = COMM.Get_size() - 1
    psi = local(whole_state(1))
    want = ValueError if COMM.Get_rank() == last else RuntimeError
    match = "needs length" if COMM.Get_rank() == last else f"rank {last} failed: ValueError"
    with pytest.raises(want, match=match):
        call(psi, last)


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (
            lambda: mpi.evolve_imaginary(H, np.zeros(len(mpi.local_range(N)), complex), 1.0),
            ValueError,
            "psi is the zero vector",
        ),
        (
            lambda: mpi.evolve_imaginary("H", np.ones(4), 1.0),
            TypeError,
            "spinflux.mpi.evolve_imaginary needs a spinflux.Hamiltonian, not str",
        ),
        (lambda: mpi.thermal(H, [-1.0]), ValueError, "must be finite and not negative"),
        (lambda: mpi.density_of_states(H, 16, samples=0), ValueError, "samples"),
        (
            lambda: mpi.spectral_function(H, local(whole_state(2)), MZ, 16, kernel="box"),
            ValueError,
            "kernel",
        ),
    ],
)
def test_refusals_are_the_same_on_every_rank(
    call: Callable[[], object], error: type[Exception], match: str, hang_guard: None
) -> None:
    with pytest.raises(error, match=match):
        call()
