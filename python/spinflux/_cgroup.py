"""The limits a job's control groups set: its memory and its share of the cores.

A batch system (SLURM's ``--mem`` and ``--cpus-per-task``, a container's
``--memory`` and ``--cpus``) confines a job by its control group, not by the
machine: a job that sizes itself by the machine's memory is killed part way,
one that sizes its team by the machine's cores is throttled in turns of the
quota's period. The limit may be set on any group above the process's own
(SLURM sets it on the job's, the process runs in a step's below it), so every
group from the process's own up to the top of its hierarchy is read and the
tightest limit counts.

Both versions are read: cgroup v2 (``memory.max``, ``cpu.max``) and v1
(``memory.limit_in_bytes``, ``cpu.cfs_quota_us`` over ``cpu.cfs_period_us``),
where each is mounted (``/proc/self/mountinfo``) for the groups this process is
in (``/proc/self/cgroup``). Whatever cannot be read sets no limit.
"""

from __future__ import annotations

import functools
import math
import re
from collections.abc import Iterator
from pathlib import Path, PurePosixPath
from typing import NamedTuple

# Where /proc and /sys are found; the tests point it at a made-up tree.
_ROOT = Path("/")


class Limit(NamedTuple):
    """A limit and the file that sets it."""

    value: int
    source: Path


def _read(path: Path) -> str | None:
    try:
        return path.read_text()
    except (OSError, UnicodeDecodeError):
        return None


def _unescape(field: str) -> str:
    # mountinfo writes a space, tab, newline and backslash in a path as octal escapes.
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


@functools.lru_cache(maxsize=16)
def _groups(root: Path, controller: str) -> tuple[Path, ...]:
    """The folders of the groups this process is in for ``controller`` ("" for cgroup v2),
    its own first, then each one above it that its mount shows. Looked up once: a process
    stays in its groups, the limits in them are read afresh each time."""
    return tuple(_find_groups(root, controller))


def _find_groups(root: Path, controller: str) -> Iterator[Path]:
    memberships = _read(root / "proc/self/cgroup")
    mounts = _read(root / "proc/self/mountinfo")
    if memberships is None or mounts is None:
        return
    paths: dict[str, PurePosixPath] = {}
    for line in memberships.splitlines():
        parts = line.split(":", 2)
        if len(parts) == 3:
            for name in parts[1].split(",") if parts[1] else [""]:
                paths.setdefault(name, PurePosixPath(parts[2]))
    path = paths.get(controller)
    if path is None:
        return
    for line in mounts.splitlines():
        left, dash, right = line.partition(" - ")
        fields, kind = left.split(), right.split()
        if not dash or len(fields) < 5 or len(kind) < 3:
            continue
        if kind[0] == "cgroup2":
            shown = controller == ""
        else:
            shown = kind[0] == "cgroup" and controller in kind[2].split(",")
        if not shown:
            continue
        top = PurePosixPath(_unescape(fields[3]))
        point = root / _unescape(fields[4]).lstrip("/")
        # The mount shows the hierarchy from `top` down; a group outside it (a container
        # without its own cgroup namespace) is read at the mount's top only.
        below = path.relative_to(top) if path.is_relative_to(top) else PurePosixPath()
        here = point / below
        while True:
            if here.is_dir():
                yield here
            if here == point:
                break
            here = here.parent
        return


def _tightest(found: Iterator[Limit]) -> Limit | None:
    return min(found, key=lambda limit: limit.value, default=None)


def _memory_limits(root: Path) -> Iterator[Limit]:
    for group in _groups(root, ""):
        text = _read(group / "memory.max")
        if text is not None and text.strip().isdigit():
            yield Limit(int(text), group / "memory.max")
    for group in _groups(root, "memory"):
        text = _read(group / "memory.limit_in_bytes")
        # No limit reads as the largest multiple of the page size below 2**63.
        if text is not None and text.strip().isdigit() and int(text) < 2**62:
            yield Limit(int(text), group / "memory.limit_in_bytes")


def memory_limit(root: Path | None = None) -> Limit | None:
    """The bytes of memory this process's control groups let it use, None if they set
    no limit."""
    return _tightest(_memory_limits(_ROOT if root is None else root))


def _cores(quota: str, period: str) -> int | None:
    if not (quota.isdigit() and period.isdigit()) or int(period) == 0 or int(quota) == 0:
        return None
    # A quota of 1.5 cores lets two threads run three quarters of each period.
    return max(1, math.ceil(int(quota) / int(period)))


def _cpu_limits(root: Path) -> Iterator[Limit]:
    for group in _groups(root, ""):
        text = _read(group / "cpu.max")
        fields = [] if text is None else text.split()
        if len(fields) == 2 and (cores := _cores(*fields)) is not None:
            yield Limit(cores, group / "cpu.max")
    for group in _groups(root, "cpu"):
        quota = _read(group / "cpu.cfs_quota_us")
        period = _read(group / "cpu.cfs_period_us")
        if quota is not None and period is not None:
            # No quota reads as -1.
            cores = _cores(quota.strip(), period.strip())
            if cores is not None:
                yield Limit(cores, group / "cpu.cfs_quota_us")


def cpu_limit(root: Path | None = None) -> Limit | None:
    """The cores this process's control groups give it time for (their CPU quota over
    its period, rounded up), None if they set no quota."""
    return _tightest(_cpu_limits(_ROOT if root is None else root))
