"""Saved runs across MPI ranks, under ``mpirun -np P`` for P = 1, 2 and 4.

Every test is collective. A run stopped on every rank at the same record and
resumed gives the uninterrupted run's files byte for byte; its states load as
the single-process evolution's.
"""

from __future__ import annotations

import errno
import os
import shutil
import sys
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

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from stopped_runs import stopping_at  # noqa: E402

COMM = MPI.COMM_WORLD
N = 12
H = spinflux.ising_chain(N, h=0.7, periodic=True) + spinflux.Hamiltonian([("XY" + "I" * 10, 0.3)])
PATTERN = "+-01" * 3
TIMES = np.linspace(0.0, 1.5, 7)
OBSERVABLES = {
    "z0": spinflux.Hamiltonian([("Z" + "I" * (N - 1), 1.0)]),
    "xx": spinflux.Hamiltonian([("IX" + "I" * (N - 3) + "X", 1.0), ("YY" + "I" * (N - 2), 1j)]),
}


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
    """Both ways of keeping the states: in the results file (as with h5py built for
    parallel HDF5) and in a file per rank."""
    import spinflux._store.writer

    shared = request.param == "one file"
    monkeypatch.setattr(spinflux._store.writer, "one_file_across_ranks", lambda: shared)
    return str(request.param)


def run(path: Path, comm: Any = COMM, **kwargs: Any) -> Any:
    return mpi.evolve(
        H,
        mpi.product_state(PATTERN, comm),
        TIMES,
        observables=OBSERVABLES,
        threads=1,
        save=path,
        save_states=3,
        comm=comm,
        **kwargs,
    )


def stop_at(path: Path, records: int) -> None:
    """Runs until `records` records are on disk, then stops on every rank."""
    with stopping_at(records), pytest.raises(KeyboardInterrupt):
        run(path)


def files(path: Path, layout: str) -> list[Path]:
    """The results file (on rank 0) and this rank's state file."""
    size, rank = COMM.Get_size(), COMM.Get_rank()
    mine = [] if layout == "one file" else [Path(f"{path}.rank{rank}of{size}")]
    return ([path] if rank == 0 else []) + mine


def assert_same(a: Any, b: Any) -> None:
    assert np.array_equal(a.state, b.state) and np.array_equal(a.overlaps, b.overlaps)
    for key in OBSERVABLES:
        assert a[key].dtype == b[key].dtype and np.array_equal(a[key], b[key])


@pytest.mark.parametrize("records", [0, 2, 5])
def test_stopped_and_resumed_gives_the_same_files(folder: Path, records: int, layout: str) -> None:
    whole = run(folder / "whole.h5")
    stop_at(folder / "run.h5", records)
    resumed = run(folder / "run.h5", resume=True)
    assert_same(resumed, whole)
    ours, theirs = files(folder / "run.h5", layout), files(folder / "whole.h5", layout)
    assert [p.exists() for p in ours] == [True] * len(ours)
    for mine, other in zip(ours, theirs):
        assert mine.read_bytes() == other.read_bytes(), mine
    assert os.path.exists(f"{folder}/run.h5.rank0of{COMM.Get_size()}") == (layout != "one file")
    state = mpi.gather(whole.state)
    if COMM.Get_rank() == 0:
        loaded = spinflux.load(folder / "run.h5")
        assert np.array_equal(loaded.state, state)
        assert np.array_equal(loaded.overlaps, whole.overlaps)
        single = spinflux.evolve(
            H, spinflux.product_state(PATTERN), TIMES, observables=OBSERVABLES, threads=1
        )
        np.testing.assert_allclose(loaded.state, single.state, atol=1e-12)


def test_a_write_error_on_one_rank_ends_every_rank(folder: Path, layout: str) -> None:
    whole = run(folder / "whole.h5")
    path = folder / "run.h5"
    last = COMM.Get_size() - 1
    real, calls = os.pwrite, 0

    def pwrite(*args: Any) -> int:
        nonlocal calls
        calls += 1
        if COMM.Get_rank() == last and calls >= 7:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(*args)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(os, "pwrite", pwrite)
        # Every rank raises it; with one rank the failing write may be the results file's.
        shard = f"(\\.rank{last}of{COMM.Get_size()})?" if last == 0 else f"\\.rank{last}of"
        if layout == "one file":
            shard = ""
        with pytest.raises(OSError, match=f"to {path}{shard}.* failed: No space left"):
            run(path)
    assert_same(run(path, resume=True), whole)


def test_resume_needs_the_same_ranks(folder: Path) -> None:
    path = folder / "run.h5"
    stop_at(path, 3)
    size = COMM.Get_size()
    if COMM.Get_rank() == 0:
        with pytest.raises(ValueError, match=f"over {size} MPI rank.*, this call runs spinflux.ev"):
            spinflux.evolve(
                H,
                spinflux.product_state(PATTERN),
                TIMES,
                observables=OBSERVABLES,
                save=path,
                resume=True,
                save_states=3,
            )
    if size > 1:
        half = COMM.Split(0 if COMM.Get_rank() < size // 2 else 1)
        try:
            if COMM.Get_rank() < size // 2:
                with pytest.raises(
                    ValueError,
                    match=f"over {size} MPI rank.*, this call runs "
                    f"spinflux.mpi.evolve over {size // 2}",
                ):
                    run(path, comm=half, resume=True)
        finally:
            half.Free()
    COMM.Barrier()


def test_a_run_being_written_is_refused_on_every_rank(folder: Path) -> None:
    """Another process writes the file (here one evolve, slowed): every rank is refused at
    once, naming it, and the file is left to it."""
    import signal
    import subprocess
    import sys
    import time

    path = folder / "run.h5"
    writer = None
    if COMM.Get_rank() == 0:
        slow = (
            "import os, sys, time\nimport spinflux\nreal = os.fsync\n"
            "os.fsync = lambda fd: (real(fd), time.sleep(0.5))[0]\n"
            "H = spinflux.ising_chain(6)\n"
            "spinflux.evolve(H, spinflux.product_state('+' * 6), [0.1 * k for k in range(40)],"
            " save=sys.argv[1])\n"
        )
        writer = subprocess.Popen([sys.executable, "-c", slow, str(path)])
        while not path.exists() and writer.poll() is None:
            time.sleep(0.01)
    pid = COMM.bcast(None if writer is None else writer.pid)
    try:
        with pytest.raises(OSError, match=f"{path} is being written by process {pid}"):
            run(path, resume=True)
        if writer is not None:
            assert writer.poll() is None
    finally:
        if writer is not None:
            writer.send_signal(signal.SIGKILL)
            writer.wait()
    COMM.Barrier()
