"""Ctrl-C of a distributed evolution: mpirun with four ranks in a child process.

A SIGINT that reaches one rank stops every rank within a second, all after the
same product; a terminal's Ctrl-C reaches mpirun only (Open MPI puts each rank
in a process group of its own), which ends the ranks itself. Either way no
process is left behind.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("mpi4py")
pytest.importorskip("_spinflux_mpi")

RANKS = 4

# A long Chebyshev evolution (about 10^6 products) on 14 qubits, one thread per rank.
SCRIPT = textwrap.dedent(
    """
    import os, sys
    import spinflux
    from spinflux import mpi
    rank = mpi.MPI.COMM_WORLD.Get_rank()
    H = spinflux.ising_chain(14, h=1.0, periodic=True)
    psi = mpi.product_state("+" * 14)
    print("started", rank, os.getpid(), flush=True)
    try:
        mpi.evolve(H, psi, 1e5, threads=1)
    except KeyboardInterrupt as err:
        print("stopped", rank, repr(str(err)), flush=True)
        sys.exit(0)
    print("finished", rank, flush=True)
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
        ["mpirun", "-np", str(RANKS), "--oversubscribe", sys.executable, str(script)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
        start_new_session=True,
    )
    lines: list[str] = []
    pids: dict[int, int] = {}
    try:
        assert job.stdout is not None
        while len(pids) < RANKS:
            line = job.stdout.readline()
            assert line, "mpirun ended before every rank started:\n" + "".join(lines)
            lines.append(line)
            # The ranks' lines reach mpirun's output interleaved.
            found = re.findall(r"started (\d+) (\d+)", "".join(lines))
            pids = {int(rank): int(pid) for rank, pid in found}
        time.sleep(1.0)  # every rank inside the evolution
        sent = time.monotonic()
        if target == "process group":
            os.killpg(job.pid, signal.SIGINT)
        else:
            os.kill(pids[2], signal.SIGINT)
        rest, _ = job.communicate(timeout=30)
        lines.append(rest)
        while any(alive(pid) for pid in pids.values()) and time.monotonic() - sent < 5:
            time.sleep(0.01)
        elapsed = time.monotonic() - sent
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
            job.wait()
    output = "".join(lines)
    assert not any(alive(pid) for pid in pids.values()), output
    assert "finished" not in output
    if target == "process group":
        # mpirun sends the ranks SIGCONT, then SIGTERM a second later.
        assert elapsed < 2.0, output
        return
    assert elapsed < 1.0, output
    # The ranks agreed: rank 2 raised its own KeyboardInterrupt, the others one naming it.
    assert job.returncode == 0, output
    stopped = dict(re.findall(r"stopped (\d) ('[^']*')", output))
    assert sorted(stopped) == [str(r) for r in range(RANKS)], output
    assert stopped["2"] == "''"
    for rank in "013":
        assert stopped[rank] == "'the evolution was stopped on rank 2'"
