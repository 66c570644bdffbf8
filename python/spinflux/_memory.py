"""The command line's memory policy: refuse a quench whose state vectors cannot fit."""

from __future__ import annotations

import os

from spinflux._cgroup import memory_limit

# Full-length vectors each propagator holds for a step: its result and its working
# vectors (kept across the steps of a call, with the array the next step writes into).
_WORKING_VECTORS = {"chebyshev": 3, "krylov": 5, "taylor": 3}


def vectors_held(method: str) -> int:
    """The state vectors a quench holds at once with the propagator ``method``: the
    initial state (kept for the overlaps), the state being stepped from, and the
    propagator's own."""
    return 2 + _WORKING_VECTORS[method]


def check_memory(
    n: int,
    method: str,
    ranks: int = 1,
    dimension: int | None = None,
    ranks_here: int = 1,
    extra: int = 0,
) -> None:
    """Refuses n qubits when the vectors the quench holds exceed the memory this job may
    use, the machine's or its control group's limit if lower (this rank's share of each,
    split over ranks, held by each of the ranks_here ranks on this machine); dimension: a
    sector's, else 2**n; extra: vectors held besides the propagation's (the entropies'
    copies and work)."""
    one = 16 * (2**n if dimension is None else dimension) // ranks
    # Across ranks each holds up to three partners' chunks for the products.
    count = vectors_held(method) + (3 if ranks > 1 else 0) + extra
    try:
        available = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        available = None
    limit = memory_limit()
    if limit is not None and (available is None or limit.value < available):
        available = limit.value
        has = f"this job may use {available / 2**30:.1f} GiB of memory ({limit.source})"
    elif available is not None:
        has = f"this machine has {available / 2**30:.0f} GiB of memory"
    else:
        return
    if count * one * ranks_here > available:
        vector = "one state vector" if ranks == 1 else "one rank's share of a state vector"
        where = "" if ranks_here == 1 else f" on each of the {ranks_here} ranks on this machine"
        raise ValueError(
            f"--n {n}: {vector} takes {one / 2**30:.0f} GiB and a {method} quench holds "
            f"{count} of them{where}, {count * one * ranks_here / 2**30:.0f} GiB, but {has}"
        )
