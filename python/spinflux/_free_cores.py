"""How many cores other programs leave free: the team ``threads=None`` asks for.

A team with more threads than free cores is slow out of all proportion: a
thread that shares its core with another program runs in turns of some
milliseconds, and every pass of a propagation ends only when each thread of its
team has taken its turn. One thread too many made a propagation 2-4 times
slower on a machine with one or two cores kept busy, where one thread fewer
than the free cores costs a few percent.

The free cores are read from the kernel's counts of busy time (``/proc/stat``)
for the cores this process may run on, less this process's own CPU time, over
the time since the previous look. The counts tick every 10 ms on each core, so
a look needs MIN_WINDOW to be fresh; calls closer together keep the previous
answer without looking (a look costs some tens of microseconds, a short
propagation not much more).

A job whose control group has a CPU quota (see _cgroup) gets no more threads than
the quota's cores, however many its affinity mask allows: past the quota the
kernel stops the whole team for the rest of each period.
"""

from __future__ import annotations

import math
import os
import threading
import time
from collections.abc import Callable
from typing import NamedTuple

from spinflux._cgroup import cpu_limit

# Seconds between two looks for a fresh answer: over 0.1 s the busy time of 15
# cores reads within about 0.3 of a core of the truth.
MIN_WINDOW = 0.1
# Busy time below this many cores counts as none: the counts' rounding, and the
# kernel's and daemons' short jobs.
SLACK = 0.3
# The team never shrinks below this share of the cores. When other programs
# want more than every core, the kernel still shares the cores out fairly and a
# team gets its share: on 15 cores with some 30 runnable threads of other
# programs, 4 threads took 0.83 s for a propagation that took 1.46 s on 2
# threads and 2.86 s on 15.
MIN_SHARE = 0.25


class Look(NamedTuple):
    """What one look reads: the cores, the time, their busy time, this process's."""

    cores: frozenset[int]
    wall: float
    busy: float
    own: float


def _affinity() -> frozenset[int]:
    try:
        return frozenset(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return frozenset(range(os.cpu_count() or 1))


# Fields of a cpu line of /proc/stat that count busy time: user, nice, system,
# irq, softirq and steal (time the hypervisor gave to others).
_BUSY_FIELDS = (1, 2, 3, 6, 7, 8)
_TICK = 1.0 / (os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100)


def look() -> Look | None:
    """The busy time of this process's cores from /proc/stat; None where there is none."""
    cores = _affinity()
    own = time.process_time()
    wall = time.monotonic()
    try:
        with open("/proc/stat", "rb") as stat:
            if len(cores) == os.cpu_count():
                # All cores: the first line sums them.
                fields = stat.readline().split()
                busy = sum(int(fields[i]) for i in _BUSY_FIELDS)
            else:
                busy = 0
                stat.readline()
                for line in stat:
                    if not line.startswith(b"cpu"):
                        break
                    fields = line.split()
                    if int(fields[0][3:]) in cores:
                        busy += sum(int(fields[i]) for i in _BUSY_FIELDS)
    except (OSError, ValueError, IndexError):
        return None
    return Look(cores, wall, busy * _TICK, own)


def team_for(cores: int, others: float) -> int:
    """Threads for a team on `cores` cores while other programs keep `others` busy."""
    busy = max(0, math.ceil(others - SLACK))
    return max(cores - busy, math.ceil(MIN_SHARE * cores), 1)


def _quota() -> int | None:
    limit = cpu_limit()
    return None if limit is None else limit.value


class FreeCores:
    """The free cores since the previous call, looked up by `read` (see look) on `clock`,
    no more than the cores of the CPU quota `quota` reads (None: no quota)."""

    def __init__(
        self,
        read: Callable[[], Look | None] = look,
        clock: Callable[[], float] = time.monotonic,
        quota: Callable[[], int | None] = _quota,
    ) -> None:
        self._read = read
        self._clock = clock
        self._quota = quota
        self._lock = threading.Lock()
        self._last = read()
        self._answer: int | None = None

    def __call__(self) -> int:
        with self._lock:
            last, answer = self._last, self._answer
        if answer is not None and last is not None and self._clock() - last.wall < MIN_WINDOW:
            return answer
        now = self._read()
        # Read with each look: a job's quota may change while it runs.
        quota = self._quota()

        def capped(team: int) -> int:
            return team if quota is None else min(team, quota)

        if now is None:
            return capped(len(_affinity()))
        with self._lock:
            last = self._last
            if last is None or last.cores != now.cores:
                self._last, self._answer = now, None
            elif now.wall - last.wall >= MIN_WINDOW:
                used = (now.busy - last.busy) - (now.own - last.own)
                others = max(0.0, used / (now.wall - last.wall))
                self._last, self._answer = now, capped(team_for(len(now.cores), others))
            answer = self._answer
        return capped(len(now.cores)) if answer is None else answer


free_cores = FreeCores()
