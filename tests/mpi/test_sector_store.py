"""Saved runs in a sector across MPI ranks, under ``mpirun -np P`` for P = 1, 2 and 4.

The ranks hold ranges of the sector's states, of unequal lengths in general. A run stopped
on every rank at the same record and resumed gives the uninterrupted run's files byte for
byte; the file loads as one process's run in the sector (its sector, its amplitudes).
"""

from __future__ import annotations

import shutil
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import spinflux

mpi = pytest.importorskip("spinflux.mpi")
h5py = pytest.importorskip("h5py")
from mpi4py import MPI  # noqa: E402

from spinflux._store import Run  # noqa: E402

COMM = MPI.COMM_WORLD
N = 12
# 923 states: no rank count above 1 splits them evenly.
SECTOR = spinflux.Sector(N, ones=5)
H = spinflux.xxz_chain(N, delta=0.4) + spinflux.Hamiltonian([("Z" + "I" * (N - 1), 0.3)])
PATTERN = "010101010100"
TIMES = np.linspace(0.0, 1.2, 5)
OBSERVABLES = {"z0": spinflux.Hamiltonian([("Z" + "I" * (N - 1), 1.0)])}


@pytest.fixture
def folder() -> Iterator[Path]:
    """A folder every rank sees, made and removed by rank 0."""
    name = COMM.bcast(tempfile.mkdtemp(prefix="spinflux-mpi-") if COMM.Get_rank() == 0 else None)
    yield Path(name)
    COMM.Barrier()
    if COMM.Get_rank() == 0:
        shutil.rmtree(name)


@pytest.fixture(params=["one file", "a file per rank"])
def layout(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Both ways of keeping the states (see test_store.py); ranges of unequal lengths go
    into a file per rank either way."""
    import spinflux._store.writer

    shared = request.param == "one file"
    monkeypatch.setattr(spinflux._store.writer, "one_file_across_ranks", lambda: shared)
    return str(request.param)


def run(path: Path, **kwargs: Any) -> Any:
    return mpi.evolve(
        H,
        mpi.product_state(PATTERN, sector=SECTOR),
        TIMES,
        observables=OBSERVABLES,
        entropies={"left": [0, 1, 2]},
        threads=1,
        save=path,
        save_states=2,
        sector=SECTOR,
        **kwargs,
    )


def stop_at(path: Path, records: int) -> None:
    """Runs until `records` records are on disk, then stops on every rank."""
    real = Run.write

    def write(self: Run, index: int, *args: Any) -> None:
        if index == records:
            raise KeyboardInterrupt
        real(self, index, *args)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Run, "write", write)
        with pytest.raises(KeyboardInterrupt):
            run(path)


@pytest.mark.parametrize("records", [0, 3])
def test_stopped_and_resumed_sector_run_loads_as_one_process(
    folder: Path, records: int, layout: str
) -> None:
    whole = run(folder / "whole.h5")
    stop_at(folder / "run.h5", records)
    resumed = run(folder / "run.h5", resume=True)
    assert np.array_equal(resumed.state, whole.state)
    assert np.array_equal(resumed.overlaps, whole.overlaps)
    assert np.array_equal(resumed.entropies["left"], whole.entropies["left"])
    size, rank = COMM.Get_size(), COMM.Get_rank()
    lengths = COMM.allgather(len(whole.state))
    apart = layout != "one file" or len(set(lengths)) > 1
    ours = [folder / "run.h5"] if rank == 0 else []
    ours += [Path(f"{folder}/run.h5.rank{rank}of{size}")] if apart else []
    for mine in ours:
        other = Path(str(mine).replace("run.h5", "whole.h5"))
        assert mine.read_bytes() == other.read_bytes(), mine
    state = mpi.gather(whole.state, sector=SECTOR)
    if rank == 0:
        loaded = spinflux.load(folder / "run.h5")
        assert loaded.sector == SECTOR
        assert np.array_equal(loaded.state, state)
        single = spinflux.evolve(
            H,
            SECTOR.product_state(PATTERN),
            TIMES,
            observables=OBSERVABLES,
            threads=1,
            sector=SECTOR,
        )
        np.testing.assert_allclose(loaded.state, single.state, rtol=0, atol=1e-12)
        np.testing.assert_allclose(loaded["z0"], single["z0"], rtol=0, atol=1e-12)


def test_resume_in_another_sector_is_refused(folder: Path) -> None:
    path = folder / "run.h5"
    stop_at(path, 2)
    other = spinflux.Sector(N, ones=7)
    with pytest.raises(ValueError, match=r"cannot resume .*it was run in Sector\(12, ones=5\)"):
        mpi.evolve(
            H,
            mpi.product_state("1" * 7 + "0" * 5, sector=other),
            TIMES,
            observables=OBSERVABLES,
            entropies={"left": [0, 1, 2]},
            threads=1,
            save=path,
            save_states=2,
            sector=other,
            resume=True,
        )
