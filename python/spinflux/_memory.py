"""The command line's memory policy: refuse a run whose state vectors cannot fit."""

from __future__ import annotations

import os


def check_memory(n: int, ranks: int = 1) -> None:
    # The propagators hold a few dozen vectors; refuse what cannot fit even one
    # (a rank's share of one, split over ranks).
    needed = 16 * 2**n // ranks
    try:
        available = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        return
    if needed > available:
        raise ValueError(
            f"--n {n}: one state vector takes {needed / 2**30:.0f} GiB, "
            f"but this machine has {available / 2**30:.0f} GiB of memory"
        )
