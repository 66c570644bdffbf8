"""The limits of a job's control groups: the memory check and threads=None see them.

Each case lays out a made-up /proc and /sys (the groups this process is in, the
mounts, the limit files) under a temporary root, as SLURM, a container or a
plain login shell would leave them.
"""

from __future__ import annotations

import io
from pathlib import Path

import pytest

from spinflux import _cgroup, _checks
from spinflux import _cli as cli
from spinflux._cli import quench as quenching
from spinflux._free_cores import FreeCores, Look
from spinflux._memory import check_memory

GIB = 2**30
V1_NONE = "9223372036854771712"  # how cgroup v1 writes "no limit"


def lay_out(root: Path, groups: str, mounts: list[str], files: dict[str, str]) -> Path:
    """/proc/self/cgroup, /proc/self/mountinfo (mounts as "top mountpoint type options")
    and the limit files under root."""
    (root / "proc/self").mkdir(parents=True)
    (root / "proc/self/cgroup").write_text(groups)
    (root / "proc/self/mountinfo").write_text(
        "".join(
            f"{30 + i} 23 0:{30 + i} {top} {point} rw,relatime - {kind} {kind} {options}\n"
            for i, (top, point, kind, options) in enumerate(m.split() for m in mounts)
        )
    )
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text + "\n")
    return root


SLURM_V2 = (
    "0::/system.slice/slurmstepd.scope/job_7/step_0/user/task_0\n",
    ["/ /sys/fs/cgroup cgroup2 rw"],
)
JOB = "sys/fs/cgroup/system.slice/slurmstepd.scope/job_7"
V1 = (
    "5:memory:/user.slice/job\n4:cpu,cpuacct:/user.slice/job\n0::/user.slice/job\n",
    [
        "/ /sys/fs/cgroup/memory cgroup rw,memory",
        "/ /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct",
        "/ /sys/fs/cgroup/unified cgroup2 rw",
    ],
)


@pytest.mark.parametrize(
    ("layout", "files", "memory", "cores"),
    [
        # SLURM sets the job's limits; the step and task below it have none of their own.
        (
            SLURM_V2,
            {
                f"{JOB}/memory.max": str(3 * GIB),
                f"{JOB}/cpu.max": "400000 100000",
                f"{JOB}/step_0/user/task_0/memory.max": "max",
                f"{JOB}/step_0/user/task_0/cpu.max": "max 100000",
                "sys/fs/cgroup/memory.max": str(64 * GIB),
            },
            (3 * GIB, f"{JOB}/memory.max"),
            (4, f"{JOB}/cpu.max"),
        ),
        # A tighter limit below the job's wins; a quota of 1.5 cores is two threads.
        (
            SLURM_V2,
            {
                f"{JOB}/memory.max": str(3 * GIB),
                f"{JOB}/step_0/memory.max": str(2 * GIB),
                f"{JOB}/cpu.max": "400000 100000",
                f"{JOB}/step_0/user/cpu.max": "150000 100000",
            },
            (2 * GIB, f"{JOB}/step_0/memory.max"),
            (2, f"{JOB}/step_0/user/cpu.max"),
        ),
        # A container with its own cgroup namespace sees its group as the top.
        (
            ("0::/\n", ["/ /sys/fs/cgroup cgroup2 rw"]),
            {"sys/fs/cgroup/memory.max": str(GIB), "sys/fs/cgroup/cpu.max": "max 100000"},
            (GIB, "sys/fs/cgroup/memory.max"),
            None,
        ),
        # cgroup v1 beside an empty unified hierarchy; no limit reads as a huge number.
        (
            V1,
            {
                "sys/fs/cgroup/memory/user.slice/job/memory.limit_in_bytes": str(5 * GIB),
                "sys/fs/cgroup/memory/memory.limit_in_bytes": V1_NONE,
                "sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us": "50000",
                "sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us": "100000",
                "sys/fs/cgroup/unified/user.slice/job/cgroup.procs": "1",
            },
            (5 * GIB, "sys/fs/cgroup/memory/user.slice/job/memory.limit_in_bytes"),
            (1, "sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us"),
        ),
        (
            V1,
            {
                "sys/fs/cgroup/memory/user.slice/job/memory.limit_in_bytes": V1_NONE,
                "sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_quota_us": "-1",
                "sys/fs/cgroup/cpu,cpuacct/user.slice/job/cpu.cfs_period_us": "100000",
            },
            None,
            None,
        ),
        # A container without its own namespace (v1): the mount's top is its group.
        (
            (
                "4:memory:/docker/abc\n",
                ["/docker/abc /sys/fs/cgroup/memory cgroup rw,memory"],
            ),
            {"sys/fs/cgroup/memory/memory.limit_in_bytes": str(GIB)},
            (GIB, "sys/fs/cgroup/memory/memory.limit_in_bytes"),
            None,
        ),
        # Files that cannot be read as limits set none.
        (
            SLURM_V2,
            {f"{JOB}/memory.max": "lots", f"{JOB}/cpu.max": "400000"},
            None,
            None,
        ),
    ],
)
def test_the_tightest_limit_of_the_groups_counts(
    tmp_path: Path,
    layout: tuple[str, list[str]],
    files: dict[str, str],
    memory: tuple[int, str] | None,
    cores: tuple[int, str] | None,
) -> None:
    root = lay_out(tmp_path, *layout, files)
    expected = [
        None if limit is None else _cgroup.Limit(limit[0], root / limit[1])
        for limit in (memory, cores)
    ]
    assert [_cgroup.memory_limit(root), _cgroup.cpu_limit(root)] == expected


def test_no_control_groups_set_no_limits(tmp_path: Path) -> None:
    assert _cgroup.memory_limit(tmp_path) is None
    assert _cgroup.cpu_limit(tmp_path) is None


@pytest.fixture
def job(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A SLURM job of 2 GiB and one core."""
    root = lay_out(
        tmp_path,
        *SLURM_V2,
        {f"{JOB}/memory.max": str(2 * GIB), f"{JOB}/cpu.max": "100000 100000"},
    )
    monkeypatch.setattr(_cgroup, "_ROOT", root)
    return root


def test_the_memory_check_sees_the_jobs_limit(job: Path) -> None:
    check_memory(24, "chebyshev")  # five vectors of 0.25 GiB
    check_memory(30, "chebyshev", dimension=2**24)
    with pytest.raises(ValueError) as error:
        check_memory(26, "chebyshev")  # five vectors of 1 GiB
    assert str(error.value) == (
        "--n 26: one state vector takes 1 GiB and a chebyshev quench holds 5 of them, 5 GiB, "
        f"but this job may use 2.0 GiB of memory ({job / JOB}/memory.max)"
    )


def test_a_quench_past_the_jobs_memory_is_refused_before_any_work(
    job: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    monkeypatch.setattr(quenching, "evolve_telling", lambda *a, **k: pytest.fail("evolved before"))
    with pytest.raises(SystemExit) as exit_info:
        # n = 28: even the quarter of the space in the blocks of |+...+> is past it.
        cli.main(["quench", "--n", "28"], out=io.StringIO())
    assert exit_info.value.code == 2
    assert "this job may use 2.0 GiB of memory" in capsys.readouterr().err


def test_threads_none_takes_no_more_than_the_jobs_cpu_quota(
    job: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    monkeypatch.setattr(_checks, "free_cores", FreeCores())
    assert _checks.resolve_threads(None) == 1
    assert _checks.resolve_threads(3) == 3  # a count asked for is kept


FIFTEEN = frozenset(range(15))


@pytest.mark.parametrize(
    ("others", "quota", "team"),
    [
        (0.0, None, 15),
        (0.0, 4, 4),  # an idle machine: the quota
        (10.0, 8, 5),  # fewer cores free than the quota: the free ones
        (40.0, 6, 4),  # none free: a share of them, within the quota
        (0.0, 20, 15),  # a quota past the cores: the cores
    ],
)
def test_the_team_is_the_free_cores_within_the_quota(
    others: float, quota: int | None, team: int
) -> None:
    start = Look(FIFTEEN, 100.0, 5000.0, 2.0)
    later = Look(FIFTEEN, 100.5, 5000.0 + 0.5 * others, 2.0)
    looks = [start, later]
    free = FreeCores(lambda: looks.pop(0), lambda: later.wall, lambda: quota)
    assert free() == team
