"""The team threads=None asks for: the cores other programs leave free.

Most cases feed FreeCores made-up looks (cores, time, their busy time, this
process's), so the answer is known; one case reads the real counts while two
child processes keep cores busy.
"""

from __future__ import annotations

import math
import subprocess
import sys
import time

import pytest

from spinflux import _checks
from spinflux._free_cores import MIN_WINDOW, FreeCores, Look, free_cores

FIFTEEN = frozenset(range(15))


class Looks:
    """Hands out the given looks one per call; its clock shows the next one's time."""

    def __init__(self, *looks: Look | None) -> None:
        self.looks = list(looks)

    def __call__(self) -> Look | None:
        return self.looks.pop(0)

    def clock(self) -> float:
        return self.looks[0].wall if self.looks and self.looks[0] else math.inf

    def free_cores(self) -> FreeCores:
        # No CPU quota, whatever the machine running the tests has.
        return FreeCores(self, self.clock, lambda: None)


def after(last: Look, window: float, others: float, own: float = 0.0) -> Look:
    """The look `window` seconds after `last`, other programs busy on `others` cores."""
    return Look(
        last.cores, last.wall + window, last.busy + (others + own) * window, last.own + own * window
    )


START = Look(FIFTEEN, 100.0, 5000.0, 2.0)


@pytest.mark.parametrize(
    ("others", "own", "team"),
    [
        (0.0, 15.0, 15),  # only this process: all of it its own
        (0.25, 0.0, 15),  # the kernel's and the counts' noise
        (0.8, 14.0, 14),  # one busy core, seen a little short
        (1.0, 1.0, 14),
        (1.2, 0.0, 14),
        (2.0, 13.0, 13),
        (7.5, 0.0, 7),
        (14.0, 0.0, 4),  # no core free: still a share of them
        (40.0, 0.0, 4),
    ],
)
def test_the_team_is_the_cores_others_leave_free(others: float, own: float, team: int) -> None:
    free = Looks(START, after(START, 0.5, others, own)).free_cores()
    assert free() == team


def test_looks_too_close_together_keep_the_previous_answer() -> None:
    second = after(START, MIN_WINDOW / 2, 2.0)
    third = after(START, 2 * MIN_WINDOW, 2.0)  # from START: the short look did not count
    fourth = after(third, MIN_WINDOW / 2, 0.0)  # not read: the answer is fresh
    fifth = after(third, 2 * MIN_WINDOW, 0.0)
    looks = Looks(START, second, third, fourth, fifth)
    free = looks.free_cores()
    assert free() == 15  # nothing known yet: every core
    assert free() == 13
    assert free() == 13
    assert looks.looks[0] is fourth
    looks.looks.remove(fourth)
    assert free() == 15


def test_a_new_affinity_starts_over_and_no_counts_mean_every_core() -> None:
    four = Look(frozenset(range(4)), 101.0, 5000.0, 2.0)
    free = Looks(START, four, after(four, 1.0, 1.0), None).free_cores()
    assert free() == 4  # the cores changed: the window says nothing
    assert free() == 3
    assert free() == _checks.available_cores()


def test_two_busy_children_take_their_cores_from_the_team() -> None:
    cores = _checks.available_cores()
    children = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        time.sleep(0.5)  # the children are up and spinning
        free = FreeCores()
        time.sleep(0.5)
        team = free()
    finally:
        for child in children:
            child.kill()
            child.wait()
    assert math.ceil(cores / 4) <= team <= max(cores - 1, 1)


def test_threads_none_asks_for_the_free_cores_unless_omp_num_threads_is_set(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "3,2")
    assert _checks.resolve_threads(None) == 3
    monkeypatch.delenv("OMP_NUM_THREADS")
    monkeypatch.setattr(_checks, "free_cores", lambda: 5)
    assert _checks.resolve_threads(None) == 5
    assert _checks.resolve_threads(-1) == _checks.available_cores()
    assert _checks.resolve_threads(5) == 5
    assert 1 <= free_cores() <= _checks.available_cores()
