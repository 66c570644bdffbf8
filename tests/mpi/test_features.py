"""Batches, entropies and driven Hamiltonians across ranks, under ``mpirun -np P``.

Each is compared with the single-process ``spinflux.evolve`` on the whole
state (the same propagators, so agreement to rounding).
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import spinflux

mpi = pytest.importorskip("spinflux.mpi")
from mpi4py import MPI  # noqa: E402

COMM = MPI.COMM_WORLD
THREADS = 2
N = 13
H = spinflux.xxz_chain(N, delta=0.6, periodic=True) + spinflux.Hamiltonian(
    [("X" + "I" * (N - 1), 0.3), ("I" * (N - 1) + "Z", -0.2)]
)


def mine(state: np.ndarray) -> np.ndarray:
    span = mpi.local_range(N)
    return state[span.start : span.stop]


def global_error(got: np.ndarray, want: np.ndarray) -> float:
    return math.sqrt(COMM.allreduce(float(np.linalg.norm(got - mine(want)) ** 2)))


def test_batch_matches_single_process() -> None:
    whole = mpi.random_state(N, seed=4, comm=MPI.COMM_SELF)
    columns = [spinflux.product_state("01" * 6 + "+"), whole]
    batch = np.stack(columns, axis=1)
    times = [0.3, 0.9]
    mz = spinflux.Hamiltonian([("Z" + "I" * (N - 1), 1.0)])
    ref = spinflux.evolve(H, batch, times, rtol=1e-12, observables={"mz": mz}, threads=THREADS)
    got = mpi.evolve(
        H,
        np.stack([mine(c) for c in columns], axis=1),
        times,
        rtol=1e-12,
        observables={"mz": mz},
        threads=THREADS,
    )
    assert got.state.shape == (len(mpi.local_range(N)), 2)
    for b in range(2):
        assert global_error(got.state[:, b], ref.state[:, b]) <= 1e-13
    np.testing.assert_allclose(got.overlaps, ref.overlaps, rtol=0, atol=1e-13)
    np.testing.assert_allclose(got["mz"], ref["mz"], rtol=0, atol=1e-13)


# Local qubits, a global one (at P >= 2), both, and a cut whose smaller side
# is the rest.
CUTS = {"local": [7], "global": [0], "mixed": [0, 1, 5, 11], "big": list(range(1, N))}


def test_entropies_match_single_process() -> None:
    psi = spinflux.product_state("0+1-" * 3 + "0")
    times = [0.0, 0.5, 1.3]
    ref = spinflux.evolve(H, psi, times, rtol=1e-12, entropies=CUTS, threads=THREADS)
    got = mpi.evolve(H, mine(psi), times, rtol=1e-12, entropies=CUTS, threads=THREADS)
    for name in CUTS:
        np.testing.assert_allclose(got[name], ref[name], rtol=0, atol=1e-12)
        assert COMM.allgather(got[name].tobytes()) == [got[name].tobytes()] * COMM.Get_size()
    assert ref["local"][-1] > 0.1


def test_entropy_with_a_large_smaller_side_is_refused() -> None:
    # Refused before the state is looked at (it has the wrong length here).
    with pytest.raises(ValueError, match=r"cuts 26 qubits into 13 and 13: .* at most 12 qubits"):
        mpi.evolve(spinflux.ising_chain(26, h=1.0), np.zeros(4), 1.0, entropies={"half": range(13)})


def test_driven_hamiltonian_matches_single_process() -> None:
    field = spinflux.Hamiltonian([("I" * q + "X" + "I" * (N - 1 - q), 1.0) for q in range(N)])
    Ht = spinflux.TimeDependentHamiltonian(
        [
            (spinflux.xxz_chain(N, delta=0.5, periodic=True), 1.0),
            (field, lambda t: 0.5 * math.cos(2.0 * t)),
        ]
    )
    psi = spinflux.product_state("01" * 6 + "0")
    times = [0.4, 1.0]
    for method in ("chebyshev", "taylor"):
        ref = spinflux.evolve(
            Ht, psi, times, method=method, max_step=0.1, rtol=1e-12, threads=THREADS
        )
        got = mpi.evolve(
            Ht, mine(psi), times, method=method, max_step=0.1, rtol=1e-12, threads=THREADS
        )
        assert global_error(got.state, ref.state) <= 1e-13
        np.testing.assert_allclose(got.overlaps, ref.overlaps, rtol=0, atol=1e-13)


def test_quench_whose_ranks_together_overfill_the_machine_is_refused(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    import io
    import os

    from spinflux import _cli

    size = COMM.Get_size()
    if size == 1:
        pytest.skip("one rank runs the quench as one process")
    node = COMM.Split_type(MPI.COMM_TYPE_SHARED)
    here = node.Get_size()
    node.Free()
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    # A Chebyshev quench holds 8 chunks per rank: the smallest n whose ranks on this
    # machine together overfill it, while one rank's share alone would fit.
    n = (memory // (8 * 16 * here // size)).bit_length()
    assert 8 * 16 * 2**n // size <= memory < 8 * 16 * 2**n * here // size
    monkeypatch.setattr(mpi, "product_state", lambda *a, **k: pytest.fail("built the state"))
    with pytest.raises(SystemExit) as exit_info:
        _cli.main(["quench", "--n", str(n)], out=io.StringIO())
    assert exit_info.value.code == 2
    assert f"holds 8 of them on each of the {here} ranks on this machine" in (
        capsys.readouterr().err
    )
