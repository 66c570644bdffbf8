"""The private operator of a sector split over ranks, run under ``mpirun -np P``.

Every rank builds the same one-process operator and hands it over; each rank's
rows of a product, the bounds and an evolution must be those of one process.
"""

from __future__ import annotations

import numpy as np
import pytest

import spinflux

mpi = pytest.importorskip("spinflux.mpi")
import _spinflux_mpi  # noqa: E402
from mpi4py import MPI  # noqa: E402

import _spinflux  # noqa: E402

COMM = MPI.COMM_WORLD
THREADS = 2


def one_process_operator(kind: str) -> _spinflux._Operator:
    if kind == "u1":
        ham = spinflux.xxz_chain(14, delta=0.7, periodic=True)
        sector = spinflux.Sector(14, ones=7)
    else:
        ham = spinflux.xxz_chain(20, delta=0.6, periodic=True)
        sector = spinflux.Sector(20, ones=10, momentum=1)
    return sector._restrict(ham._core_hamiltonian(), "the Hamiltonian")


@pytest.mark.parametrize("shared_memory", [True, False])
@pytest.mark.parametrize("kind", ["u1", "block"])
def test_rows_match_one_process(kind: str, shared_memory: bool, hang_guard: None) -> None:
    whole = one_process_operator(kind)
    op = _spinflux_mpi._DistributedSectorOperator(whole, COMM.py2f(), shared_memory=shared_memory)
    D = whole._dimension()
    assert op.global_dimension == D
    assert op.num_ranks == COMM.Get_size()
    assert op.ranges[COMM.Get_rank()] == (op.begin, op.end)
    assert [r[0] for r in op.ranges[1:]] == [r[1] for r in op.ranges[:-1]]
    assert op.ranges[0][0] == 0 and op.ranges[-1][1] == D
    assert isinstance(op, _spinflux._Operator)
    # All ranks of the tests run on one machine.
    assert op.shares_memory == (shared_memory and COMM.Get_size() > 1)

    rng = np.random.default_rng(3)
    psi = rng.normal(size=D) + 1j * rng.normal(size=D)
    psi /= np.linalg.norm(psi)
    mine = np.ascontiguousarray(psi[op.begin : op.end])
    # The same bits as one process's rows.
    want = _spinflux._apply(whole, psi, THREADS)[op.begin : op.end]
    got = _spinflux._apply(op, mine, THREADS)
    assert np.array_equal(got.view(np.float64), want.view(np.float64))
    assert _spinflux._spectral_bounds(op, THREADS) == _spinflux._spectral_bounds(whole, THREADS)

    evolved = _spinflux._evolve_chebyshev(whole, psi, 0.9, 1e-12, THREADS)
    part = _spinflux._evolve_chebyshev(op, mine, 0.9, 1e-12, THREADS)
    worst = COMM.allreduce(float(np.max(np.abs(part - evolved[op.begin : op.end]))), op=MPI.MAX)
    assert worst < 1e-12


def test_refuses_an_operator_of_the_full_space() -> None:
    ham = spinflux.xxz_chain(6, delta=0.7)._core_hamiltonian()
    with pytest.raises(ValueError, match="acts on 6 qubits and needs length 64"):
        _spinflux_mpi._DistributedSectorOperator(ham, COMM.py2f())
