"""Ctrl-C of a distributed evolution: mpirun with four ranks in a child process.

A SIGINT that reaches one rank stops every rank within a second, all after the
same product; a terminal's Ctrl-C reaches mpirun only (Open MPI puts each rank
in a process group of its own), which ends the ranks itself. Either way no
process is left behind.
"""

from __future__ import annotations

import math
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

pytest.importorskip("mpi4py")
pytest.importorskip("_spinflux_mpi")

RANKS = 4

# A long Chebyshev evolution (about 10^6 products) on 14 qubits, one thread per rank.
# Each rank reports in a file of its own (mpirun interleaves the ranks' output).
SCRIPT = textwrap.dedent(
    """
    import os, pathlib, sys
    import spinflux
    from spinflux import mpi
    rank = mpi.MPI.COMM_WORLD.Get_rank()
    H = spinflux.ising_chain(14, h=1.0, periodic=True)
    psi = mpi.product_state("+" * 14)
    report = pathlib.Path(sys.argv[1]) / f"rank{rank}"
    report.with_suffix(".pid").write_text(str(os.getpid()))
    try:
        mpi.evolve(H, psi, 1e5, threads=1)
    except KeyboardInterrupt as err:
        report.with_suffix(".out").write_text(f"stopped {str(err)!r}")
        sys.exit(0)
    report.with_suffix(".out").write_text("finished")
    """
)


def alive(pid: int) -> bool:
    """Whether pid is a process that still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.skipif(shutil.which("mpirun") is None, reason="needs mpirun (Open MPI)")
@pytest.mark.parametrize("target", ["process group", "rank 2"])
def test_ctrl_c_stops_every_rank_within_a_second(target: str, tmp_path) -> None:
    script = tmp_path / "long_run.py"
    script.write_text(SCRIPT)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_"))}
    env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    job = subprocess.Popen(
        [
            "mpirun",
            "-np",
            str(RANKS),
            "--oversubscribe",
            sys.executable,
            str(script),
            str(tmp_path),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=env,
        start_new_session=True,
    )
    lines: list[str] = []
    # mpirun's output read on a thread of its own, so that every wait here has a deadline.
    reader = threading.Thread(target=lambda: lines.extend(iter(job.stdout.readline, "")))
    reader.start()
    pids: dict[int, int] = {}
    elapsed = math.inf
    try:
        deadline = time.monotonic() + 120  # imports on a loaded machine
        while len(pids) < RANKS and time.monotonic() < deadline and job.poll() is None:
            time.sleep(0.05)
            pids = {
                int(p.stem[4:]): int(p.read_text())
                for p in tmp_path.glob("rank*.pid")
                if p.read_text()
            }
        assert len(pids) == RANKS, "not every rank started:\n" + "".join(lines)
        time.sleep(1.0)  # every rank inside the evolution
        sent = time.monotonic()
        if target == "process group":
            os.killpg(job.pid, signal.SIGINT)
        else:
            os.kill(pids[2], signal.SIGINT)
        while any(alive(pid) for pid in pids.values()) and time.monotonic() - sent < 10:
            time.sleep(0.01)
        elapsed = time.monotonic() - sent
        job.wait(timeout=30)
    finally:
        # Whatever failed, nothing of the test's stays behind.
        for pid in pids.values():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
            job.wait()
        reader.join(timeout=10)
    output = "".join(lines)
    results = {int(p.stem[4:]): p.read_text() for p in tmp_path.glob("rank*.out")}
    assert not any(alive(pid) for pid in pids.values()), output
    assert "finished" not in results.values()
    if target == "process group":
        # mpirun sends the ranks SIGCONT, then SIGTERM a second later.
        assert elapsed < 2.0, output
        return
    assert elapsed < 1.0, output
    # The ranks agreed: rank 2 raised its own KeyboardInterrupt, the others one naming it.
    assert job.returncode == 0, output
    assert results == {
        rank: "stopped ''" if rank == 2 else "stopped 'the evolution was stopped on rank 2'"
        for rank in range(RANKS)
    }, output
