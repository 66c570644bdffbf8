"""The wait settings the package gives the core's OpenMP runtime, and the user's that win.

libgomp shows the settings it took when OMP_DISPLAY_ENV=verbose, on stderr.
"""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from spinflux._openmp import SPIN_COUNT

SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")
# After importing spinflux: which of the settings the process's environment holds.
SHOW_ENVIRONMENT = "import os, spinflux; print(sorted(k for k in os.environ if k in {!r}))"
# Another library has loaded libgomp before spinflux comes.
LOADED_FIRST = "import ctypes; ctypes.CDLL('libgomp.so.1'); " + SHOW_ENVIRONMENT


def run(code: str, user: dict[str, str]) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    env.update(user, OMP_DISPLAY_ENV="verbose")
    return subprocess.run(
        [sys.executable, "-c", code.format(SETTINGS)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )


@pytest.mark.parametrize(
    ("code", "user", "spin"),
    [
        (SHOW_ENVIRONMENT, {}, SPIN_COUNT),
        (SHOW_ENVIRONMENT, {"GOMP_SPINCOUNT": "123"}, "123"),
        (SHOW_ENVIRONMENT, {"OMP_WAIT_POLICY": "active"}, "30000000000"),
        (SHOW_ENVIRONMENT, {"OMP_WAIT_POLICY": "passive"}, "0"),
        (LOADED_FIRST, {}, "300000"),
    ],
    ids=["ours", "user_spin_count", "user_active", "user_passive", "libgomp_loaded_first"],
)
def test_the_runtime_takes_our_spin_count_unless_the_user_set_one(
    code: str, user: dict[str, str], spin: str
) -> None:
    done = run(code, user)
    assert f"GOMP_SPINCOUNT = '{spin}'" in done.stderr
    # The environment is the user's again once the core is loaded.
    assert done.stdout.strip() == repr(sorted(user))
