"""The command line started by an MPI launcher (mpirun, srun) that it cannot run under: seen
from the launcher's variables in the environment, with mpi4py made unimportable by a stub
package first on the path, so no MPI library is needed."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

QUENCH = ["quench", "--model", "xxz", "--n", "12", "--times", "0:2:5", "--threads", "2"]
_LAUNCHER = ("OMPI_", "PMI_", "PMIX_", "SLURM_", "MPI_LOCAL")


@pytest.fixture(scope="module")
def without_mpi4py(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A directory whose mpi4py package fails to import, as if the extra were missing."""
    root = tmp_path_factory.mktemp("no_mpi4py")
    (root / "mpi4py").mkdir()
    (root / "mpi4py" / "__init__.py").write_text(
        "raise ImportError(\"No module named 'mpi4py'\")\n"
    )
    return root


def launch(
    args: list[str], launcher: dict[str, str], path: Path | None = None
) -> subprocess.CompletedProcess[str]:
    """python -m spinflux args with only the given launcher variables set."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(_LAUNCHER)}
    env.update(launcher)
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(path), env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-m", "spinflux", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


_EXTRA = "pip install 'spinflux[mpi]'"


@pytest.mark.parametrize(
    ("launcher", "ranks"),
    [
        (
            {"OMPI_COMM_WORLD_SIZE": "2", "OMPI_COMM_WORLD_RANK": "0"},
            "2 ranks (OMPI_COMM_WORLD_SIZE=2)",
        ),
        ({"PMI_SIZE": "4", "PMI_RANK": "0"}, "4 ranks (PMI_SIZE=4)"),
        (
            {"PMIX_RANK": "0", "SLURM_STEP_NUM_TASKS": "3"},
            "3 ranks (SLURM_STEP_NUM_TASKS=3)",
        ),
        ({"PMIX_RANK": "3"}, "at least 4 ranks (PMIX_RANK=3)"),
    ],
)
def test_quench_under_a_launcher_without_mpi4py_is_refused_in_one_line(
    without_mpi4py: Path, launcher: dict[str, str], ranks: str
) -> None:
    done = launch(QUENCH, launcher, without_mpi4py)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr == (
        f"python -m spinflux: error: the MPI launcher started {ranks}, but mpi4py cannot be "
        f"imported (No module named 'mpi4py'): {_EXTRA} to run across them, or start the "
        "command without mpirun or srun\n"
    )


@pytest.mark.parametrize(
    "launcher",
    [
        {"OMPI_COMM_WORLD_SIZE": "2", "OMPI_COMM_WORLD_RANK": "1"},
        {"PMI_SIZE": "4", "PMI_RANK": "3"},
    ],
)
def test_the_other_ranks_stop_without_a_word(
    without_mpi4py: Path, launcher: dict[str, str]
) -> None:
    done = launch(QUENCH, launcher, without_mpi4py)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", "")


@pytest.mark.parametrize(
    "launcher",
    [
        {"OMPI_COMM_WORLD_SIZE": "1", "OMPI_COMM_WORLD_RANK": "0"},  # mpirun -np 1
        {"PMIX_RANK": "0"},  # alone, as far as rank 0 can tell
        {},
    ],
)
def test_quench_on_one_rank_without_mpi4py_runs_as_one_process(
    without_mpi4py: Path, launcher: dict[str, str]
) -> None:
    done = launch(QUENCH, launcher, without_mpi4py)
    assert done.returncode == 0, done.stderr
    # One table: one header, one row per time.
    assert done.stdout.count("# XXZ chain") == 1
    assert len([line for line in done.stdout.splitlines() if not line.startswith("#")]) == 5


@pytest.mark.parametrize(
    "args",
    [
        ["thermal", "--n", "4", "--betas", "0:1:2", "--samples", "2"],
        ["spectrum", "--n", "4", "--moments", "16"],
        ["show", "no-such-run.h5"],
    ],
)
def test_a_single_process_command_under_a_launcher_is_refused_in_one_line(
    without_mpi4py: Path, args: list[str]
) -> None:
    # Whether or not mpi4py is there: these commands never split their work over ranks.
    for path in (without_mpi4py, None):
        lead = launch(args, {"OMPI_COMM_WORLD_SIZE": "2", "OMPI_COMM_WORLD_RANK": "0"}, path)
        assert (lead.returncode, lead.stdout) == (2, ""), lead.stderr
        assert lead.stderr == (
            f"python -m spinflux: error: {args[0]} runs in one process, but the MPI launcher "
            "started 2 ranks (OMPI_COMM_WORLD_SIZE=2): start it without mpirun or srun (only "
            "quench runs across ranks)\n"
        )
        other = launch(args, {"OMPI_COMM_WORLD_SIZE": "2", "OMPI_COMM_WORLD_RANK": "1"}, path)
        assert (other.returncode, other.stdout, other.stderr) == (2, "", "")
    # Only a PMIx rank past 0 shows the others: that rank says so (rank 0 cannot know).
    pmix = launch(args, {"PMIX_RANK": "2"})
    assert pmix.returncode == 2
    assert pmix.stderr.startswith(
        f"python -m spinflux: error: {args[0]} runs in one process, "
        "but the MPI launcher started at least 3 ranks (PMIX_RANK=2)"
    )
