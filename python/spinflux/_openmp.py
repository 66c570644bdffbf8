"""How the core's idle OpenMP threads wait: set once, before the core is loaded.

GNU OpenMP (libgomp) reads its wait settings when it is loaded, which is when
the compiled module is first imported. By default a thread with nothing left to
do spins for 300000 rounds before it sleeps: some milliseconds, longer than a
whole product. On a machine that is doing something else, threads that spin at
the end of a pass keep their cores from the one thread still working (it shares
a core with another program) and from the other programs. With SPIN_COUNT
rounds (some tens of microseconds) a waiting thread still catches the next pass
of a propagation without sleeping, so an idle machine loses nothing, and it
gives its core back soon when the wait is long.

A user's own OMP_WAIT_POLICY or GOMP_SPINCOUNT wins. The variable is set only
while the module loads, so the process's environment, and that of its
children, is the user's again afterwards. When libgomp is already loaded
(another library brought it in first), its settings stand as they are.
"""

from __future__ import annotations

import os

SPIN_COUNT = "10000"

_USER_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")


def _libgomp_loaded() -> bool:
    try:
        with open("/proc/self/maps") as maps:
            return any("libgomp" in line for line in maps)
    except OSError:
        return False


def load_core() -> None:
    """Imports the compiled module, its OpenMP runtime with the wait settings above."""
    ours = not any(name in os.environ for name in _USER_SETTINGS) and not _libgomp_loaded()
    if ours:
        os.environ["GOMP_SPINCOUNT"] = SPIN_COUNT
    try:
        import _spinflux  # noqa: F401
    finally:
        if ours:
            del os.environ["GOMP_SPINCOUNT"]


load_core()
