"""The examples run, on a few qubits."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize(
    ("script", "expected"),
    [
        ("ramp_entropy.py", "S(half chain)"),
        ("ground_state.py", "free fermions"),
        ("correlation.py", "<Z0(t) Z0(0)> = +1.00000"),
        ("imaginary_time.py", "free fermions E0 = -10.056946423168"),
        ("thermal.py", "specific heat (free fermions)"),
        ("structure_factor.py", "density of states: integral 1.0000"),
    ],
)
def test_example_runs(script: str, expected: str) -> None:
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / script), "6"],
        capture_output=True,
        text=True,
        check=True,
        timeout=300,
        env={**os.environ, "OMP_NUM_THREADS": "2", "OPENBLAS_NUM_THREADS": "1"},
    )
    assert expected in done.stdout
