"""Thread counts that no team can have, from the threads= argument or OMP_NUM_THREADS: each
refused before any work, by a message that names the setting and the counts it takes."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import spinflux
from spinflux import _cli

_H = spinflux.Hamiltonian([("ZZ", 1.0), ("XI", 0.5)])
_PSI = np.array([1, 0, 0, 0], dtype=complex)
_SECTOR = spinflux.Sector(2, ones=1)
_HOP = spinflux.Hamiltonian([("XX", 1.0), ("YY", 1.0)])

# Every public call that takes threads=, with threads as its one free argument.
_WITH_THREADS: dict[str, Callable[[Any], object]] = {
    "evolve": lambda th: spinflux.evolve(_H, _PSI, 1.0, threads=th),
    "evolve in a sector": lambda th: spinflux.evolve(_HOP, [1, 0], 1.0, sector=_SECTOR, threads=th),
    "correlation": lambda th: spinflux.correlation(_H, _PSI, _H, _H, [0.0, 1.0], threads=th),
    "evolve_imaginary": lambda th: spinflux.evolve_imaginary(_H, _PSI, 1.0, threads=th),
    "thermal": lambda th: spinflux.thermal(_H, [0.5], {"h": _H}, threads=th),
    "spectral_function": lambda th: spinflux.spectral_function(
        _H, _PSI, _H, [0.0], moments=8, threads=th
    ),
    "density_of_states": lambda th: spinflux.density_of_states(_H, [0.0], moments=8, threads=th),
    "Hamiltonian.apply": lambda th: _H.apply(_PSI, threads=th),
    "Hamiltonian.expectation": lambda th: _H.expectation(_PSI, threads=th),
    "Hamiltonian.as_linear_operator": lambda th: _H.as_linear_operator(threads=th) @ _PSI,
}

_RANGE = r"1 to 2147483647, or -1 for every available core"


@pytest.mark.parametrize(
    ("threads", "match"),
    [
        (0, r"threads must be at least 1, or -1 for every available core, got 0$"),
        (-2, r"threads must be at least 1, or -1 .*, got -2$"),
        (-(2**31) - 1, rf"threads must fit a signed 32-bit integer \({_RANGE}\), got -2147483649"),
        (2**31, rf"threads must fit a signed 32-bit integer \({_RANGE}\), got 2147483648$"),
        (3_000_000_000, rf"\({_RANGE}\), got 3000000000$"),
        (2**64 + 3, rf"\({_RANGE}\), got 18446744073709551619$"),
        (np.int64(2**40), rf"\({_RANGE}\), got np.int64\(1099511627776\)$"),
        (np.uint32(2**31), rf"\({_RANGE}\), got np.uint32\(2147483648\)$"),
    ],
)
@pytest.mark.parametrize("call", list(_WITH_THREADS))
def test_a_thread_count_out_of_range_is_refused_by_name(
    no_work: None, call: str, threads: object, match: str
) -> None:
    with pytest.raises(ValueError, match=match):
        _WITH_THREADS[call](threads)


@pytest.mark.parametrize("threads", [1, 2**31 - 1, np.int32(3), -1])
def test_every_count_a_team_can_ask_for_is_taken(threads: object) -> None:
    # The core caps a team at what the runtime can start; the bits do not change.
    want = spinflux.evolve(_H, _PSI, 1.0, threads=1)
    assert np.array_equal(spinflux.evolve(_H, _PSI, 1.0, threads=threads), want)


# -- OMP_NUM_THREADS ---------------------------------------------------------------------------

_BAD_SETTINGS = ["3000000000", "99999999999999999999", "0", "-2", "abc", "2.5", "four,2", ",4"]


def _refusal(setting: str) -> str:
    return (
        f"OMP_NUM_THREADS='{setting}' is not a thread count: it must be a whole number from 1 "
        "to 2147483647 (or a list such as '4,2', whose first entry is the count)"
    )


@pytest.mark.parametrize("setting", _BAD_SETTINGS)
@pytest.mark.parametrize(
    "call",
    [
        lambda: spinflux.evolve(_H, _PSI, 1.0),
        lambda: spinflux.thermal(_H, [0.5], {"h": _H}),
        lambda: _H.apply(_PSI),
        lambda: _SECTOR.embed([1.0, 0.0]),
        lambda: spinflux.entanglement_entropy([1.0, 0.0], [0], sector=_SECTOR),
    ],
    ids=["evolve", "thermal", "apply", "Sector.embed", "entropy in a sector"],
)
def test_an_omp_num_threads_that_is_no_count_is_refused_by_name(
    monkeypatch: pytest.MonkeyPatch, no_work: None, setting: str, call: Callable[[], object]
) -> None:
    monkeypatch.setenv("OMP_NUM_THREADS", setting)
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == _refusal(setting)


@pytest.mark.parametrize(("setting", "count"), [("3", 3), (" 2 ", 2), ("4,2", 4)])
def test_omp_num_threads_gives_the_count_of_its_first_entry(
    monkeypatch: pytest.MonkeyPatch, setting: str, count: int
) -> None:
    monkeypatch.setenv("OMP_NUM_THREADS", setting)
    assert spinflux._checks.resolve_threads(None) == count


@pytest.mark.parametrize("setting", ["", "  "])
def test_a_blank_omp_num_threads_counts_as_unset(
    monkeypatch: pytest.MonkeyPatch, setting: str
) -> None:
    monkeypatch.setenv("OMP_NUM_THREADS", setting)
    monkeypatch.setattr(spinflux._checks, "free_cores", lambda: 5)
    assert spinflux._checks.resolve_threads(None) == 5


def _quench(setting: str) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "OMP_NUM_THREADS": setting}
    return subprocess.run(
        [sys.executable, "-m", "spinflux", "quench", "--n", "4", "--times", "0:1:2"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize("setting", ["3000000000", "0", "abc"])
def test_the_command_line_refuses_omp_num_threads_in_one_line(setting: str) -> None:
    done = _quench(setting)
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    # The OpenMP runtime may add its own warning line when it loads; ours is the last.
    assert done.stderr.splitlines()[-1] == f"python -m spinflux: error: {_refusal(setting)}"
    assert "incompatible function arguments" not in done.stderr


def test_the_command_line_runs_with_a_list_in_omp_num_threads() -> None:
    done = _quench("2,1")
    assert done.returncode == 0, done.stderr
    assert "loschmidt_echo" in done.stdout


@pytest.mark.parametrize(
    ("argv", "match"),
    [
        (["quench", "--n", "4", "--threads", "0"], "threads must be at least 1"),
        (["quench", "--n", "4", "--threads", "3000000000"], rf"\({_RANGE}\), got 3000000000"),
        (["thermal", "--n", "4", "--threads", "-7"], "threads must be at least 1, .*got -7"),
        (["thermal", "--n", "4", "--threads", "2147483648"], rf"\({_RANGE}\), got 2147483648"),
    ],
)
def test_the_command_line_refuses_threads_out_of_range(
    capsys: pytest.CaptureFixture[str], argv: list[str], match: str
) -> None:
    with pytest.raises(SystemExit) as stop:
        _cli.main(argv)
    assert stop.value.code == 2
    assert re.search(match, capsys.readouterr().err)
