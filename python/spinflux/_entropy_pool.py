"""Entanglement entropies off the propagation's path: worker threads that each run one
decomposition at a time on one BLAS thread, while the propagator steps on.

An exact entropy at n = 20 (a 1024 x 1024 Gram matrix and its eigenvalues) takes
longer on one thread than the step between two times on all the others, and the
entropies of different times depend neither on each other nor on the steps. So a
time's state is copied to a worker and the loop goes on; the records are taken
back in the order they were handed in, so what a caller writes (a table, a run
file) comes in time order and with the bits of the same entropies computed in
line: each is the same function of the same copy, on one BLAS thread.

The workers are threads, not processes: numpy's LAPACK releases the interpreter
lock, and a thread shares the state without pickling it. Their cores come out of
the propagator's team (see split): the team and the workers together never run
more threads than the cores the call was given.
"""

from __future__ import annotations

import collections
import math
import os
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import numpy as np
from threadpoolctl import threadpool_limits

from spinflux import _schmidt
from spinflux._checks import resolve_threads
from spinflux._measure import entropy_of, entropy_of_probabilities
from spinflux._sector import Space
from spinflux._states import unit_scaled

# The states a pool holds at once, per worker: the one it decomposes and one that
# waits for it. More waiting states only hold memory when the entropies are the
# slower side, and the loop is held back then either way.
HELD_PER_WORKER = 2
# What a worker's decomposition holds besides its state, in states' sizes at most
# (a half chain's Gram matrix has as many entries as the state): the Gram matrix,
# the matrix's real and imaginary parts, and the eigensolver's work.
WORK_PER_WORKER = 3
# The share of the memory free at the start that the workers' states and work may take.
MEMORY_SHARE = 0.5


def split(cores: int, state_bytes: int = 0) -> tuple[int, int]:
    """(team, workers) for a call given `cores` threads, for states of `state_bytes`:
    half of them work on the entropies (none of 1), fewer when what they hold (see
    vectors_held) would not fit in MEMORY_SHARE of the memory free now. One entropy
    at n = 20 takes some five steps of the Ising quench on the rest of 6 cores, while
    the products, bound by memory, lose less than half their speed with half their
    threads: on 6 cores the quench took 2.9x its time without entropies with 4
    workers, 3.8x with 2 and 6.4x with 1 (bench/bench_pool.py, a loaded machine).
    With the team helping while it waits, 2 workers of 6 against 3 took the XXZ
    quench at n = 24 in its sector from 33.2 s to 30.7 s but the Ising one at n = 20
    from 15.8 s to 17.6 s (one run each, load 14-26): half stays."""
    workers = cores // 2
    if workers and state_bytes:
        share = _memory_share()
        if share is not None:
            workers = min(workers, share // (vectors_held(1) * state_bytes))
    return cores - workers, workers


def helpers(team: int, workers: int, state_bytes: int) -> int:
    """The threads of a team of `team` that may measure beside its caller while it waits
    (see EntropyPool), as many as the work of a decomposition (WORK_PER_WORKER states)
    fits into the MEMORY_SHARE the workers leave."""
    extra = max(0, team - 1)
    share = _memory_share() if extra and state_bytes else None
    if share is not None:
        left = share - vectors_held(workers) * state_bytes
        extra = min(extra, max(0, left) // (WORK_PER_WORKER * state_bytes))
    return extra


def _memory_share() -> int | None:
    """MEMORY_SHARE of the memory free now, in bytes (None where it cannot be read)."""
    try:
        free = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_AVPHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        return None
    return int(MEMORY_SHARE * free)


def vectors_held(workers: int) -> int:
    """State-sized arrays a pool of `workers` holds at most (for a memory check)."""
    return (HELD_PER_WORKER + WORK_PER_WORKER) * workers


def vectors_for(threads: object, state_bytes: int) -> int:
    """State-sized arrays the pool of a call given `threads` holds at most, its team's
    helpers' work included."""
    team, workers = split(resolve_threads(threads), state_bytes)
    return vectors_held(workers) + WORK_PER_WORKER * helpers(team, workers, state_bytes)


# The longest side of the smaller Gram matrices the caller decomposes itself while
# it waits (see EntropyPool): 1024, some 0.7 s on one core, keeps a Ctrl-C prompt,
# since a LAPACK call runs out before the interpreter hears it.
HELP_UP_TO = 1024


def helps_with(num_qubits: int, cuts: Iterable[tuple[int, ...]], ones: int | None) -> bool:
    """Whether every decomposition of the entropies of cuts is small enough for the
    caller to run (see HELP_UP_TO): the smaller side of the state as a matrix, or of
    each of a sector's blocks (ones: the sector's, None for the full space)."""
    for qubits in cuts:
        inside, outside = len(qubits), num_qubits - len(qubits)
        if ones is None:
            side = 1 << min(inside, outside)
        else:
            side = max(
                (
                    min(math.comb(inside, k), math.comb(outside, ones - k))
                    for k in range(max(0, ones - outside), min(inside, ones) + 1)
                ),
                default=0,
            )
        if side > HELP_UP_TO:
            return False
    return True


class _Job:
    __slots__ = ("done", "error", "key", "result", "state")

    def __init__(self, key: Any, state: np.ndarray) -> None:
        self.key = key
        self.state = state
        self.result: Any = None
        self.error: BaseException | None = None
        self.done = False


class EntropyPool:
    """Runs measure(state) for each submitted state on `workers` threads and hands back
    (key, state, measure(state)) in submission order.

    With no workers, submit measures in line and the record is ready at once; the
    same bits either way. helps: the threads (the caller's own among them) that
    measure waiting states while the caller waits in ready(), 0 for none; for
    measurements short enough not to hold up a Ctrl-C (see helps_with). The caller's
    team has nothing to do then, so its cores may help: the caller waits for the
    states it handed out before it goes back to its team. Use as a context manager:
    leaving it stops the workers (a decomposition under way runs out on its own
    thread, its result dropped) and puts the process's BLAS thread limit back.
    """

    def __init__(self, measure: Callable[[np.ndarray], Any], workers: int, helps: int = 0) -> None:
        self._measure = measure
        self._workers = max(0, workers)
        self._helps = max(0, int(helps)) if self._workers else 0
        # States the caller hands to its helpers while it waits.
        self._lent: collections.deque[_Job] = collections.deque()
        self._capacity = HELD_PER_WORKER * self._workers
        self._lock = threading.Condition()
        self._todo: collections.deque[_Job] = collections.deque()
        self._order: collections.deque[_Job] = collections.deque()
        self._closed = False
        self._limits: Any = None
        if self._workers:
            # Held for the pool's life, not per call: the workers' own one-thread limits
            # then nest inside it, and none of them puts back a higher count while
            # another worker is in a BLAS call.
            self._limits = threadpool_limits(limits=1, user_api="blas")
            for _ in range(self._workers):
                threading.Thread(target=self._work, daemon=True).start()
            for _ in range(self._helps - 1):
                threading.Thread(target=self._work, args=(self._lent,), daemon=True).start()

    def __enter__(self) -> EntropyPool:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._todo.clear()
            self._lent.clear()
            self._order.clear()
            self._lock.notify_all()
        if self._limits is not None:
            self._limits.restore_original_limits()
            self._limits = None

    def submit(self, key: Any, state: np.ndarray) -> None:
        """Hands a copy of state over; ready() takes the records back. Without workers
        state is measured at once, and taken as it is: its record is to be taken by
        ready() before state changes."""
        if not self._workers:
            job = _Job(key, state)
            job.result, job.done = self._measure(state), True
            self._order.append(job)
            return
        job = _Job(key, np.array(state, copy=True))
        with self._lock:
            self._order.append(job)
            self._todo.append(job)
            self._lock.notify_all()

    def ready(self, wait: bool = False) -> Iterator[tuple[Any, np.ndarray, Any]]:
        """The finished records at the head of the order, each (key, state, result),
        waiting for the head while the pool holds more states than its capacity (or,
        when wait, till every record is back); a worker's exception is raised here, in
        order. While it waits, the caller (whose team has nothing to do then) measures
        states no worker has taken yet, on up to helps threads, and waits for them all
        before it returns."""
        while True:
            with self._lock:
                while (
                    self._order
                    and not self._order[0].done
                    and (wait or len(self._order) > self._capacity)
                ):
                    if self._helps and self._todo:
                        count = min(self._helps, len(self._todo))
                        jobs = [self._todo.popleft() for _ in range(count)]
                        self._lent.extend(jobs[1:])
                        self._lock.notify_all()
                        self._lock.release()
                        try:
                            self._run(jobs[0], Exception)
                        finally:
                            self._lock.acquire()
                        # The helpers' cores are the team's: they are back before it is.
                        while not all(job.done for job in jobs[1:]) and not self._closed:
                            self._lock.wait()
                        continue
                    self._lock.wait()
                if not self._order or not self._order[0].done:
                    return
                job = self._order.popleft()
            if job.error is not None:
                raise job.error
            yield job.key, job.state, job.result

    def _run(self, job: _Job, caught: type[BaseException]) -> None:
        """Measures job's state; an exception of type caught goes to the job."""
        try:
            result, error = self._measure(job.state), None
        except caught as err:  # handed to the caller, in order
            result, error = None, err
        with self._lock:
            job.result, job.error, job.done = result, error, True
            self._lock.notify_all()

    def _work(self, jobs: collections.deque[_Job] | None = None) -> None:
        """A worker's loop over the submitted states, or a helper's over those lent."""
        todo = self._todo if jobs is None else jobs
        while True:
            with self._lock:
                while not todo and not self._closed:
                    self._lock.wait()
                if self._closed:
                    return
                job = todo.popleft()
            self._run(job, BaseException)


def block_gathers(space: Space, qubits: tuple[int, ...], threads: int) -> list[np.ndarray] | None:
    """For each Schmidt block of a sector's states between qubits and the rest (in the
    core's order, empty ones left out), the sector indices of its entries, row-major:
    state[rows] is the block, as the core gathers it. None where the core's gather is
    the only one (the full space, a block of lattice symmetries, a cut of no qubit or
    of all).

    The core ranks both halves of every state on each gather, some 0.4 s of one core
    for the 2.7 million states at n = 24, a fifth of the entropy of the half chain; a
    state's entries taken by index cost some 15 ms. The indices come out of the core's
    own gather of the numbers 0, 1, 2, ..., exact as doubles, so the blocks are the
    core's to the bit.
    """
    sector = space.sector
    if sector is None or sector.symmetric or not qubits or len(qubits) == sector.num_qubits:
        return None
    dimension = sector.dimension
    mask = sum(1 << (sector.num_qubits - 1 - q) for q in qubits)
    index = np.int32 if dimension < 2**31 else np.int64
    numbers = np.arange(dimension, dtype=np.complex128)
    return [b.real.astype(index) for b in sector._core._schmidt_blocks(numbers, mask, threads)]


def entropy_pool(
    num_qubits: int,
    cuts: Iterable[tuple[int, ...]],
    space: Space,
    workers: int,
    team: int = 1,
) -> EntropyPool:
    """A pool that measures the von Neumann entropy of each of cuts (qubits, checked) of
    the states of space on `workers` threads, a list per state (none: in line), the
    caller's team of `team` threads helping while it waits (see helps_with). On
    workers a sector's blocks are taken by index (see block_gathers)."""
    subsystems = list(cuts)
    gathers = [block_gathers(space, q, workers) if workers else None for q in subsystems]

    def entropy(state: np.ndarray, qubits: tuple[int, ...], rows: list[np.ndarray] | None) -> float:
        if rows is None:
            # A worker's sector blocks are gathered on its own thread.
            return entropy_of(state, qubits, num_qubits, 1.0, space, 1 if workers else None)
        # entropy_of's steps for a sector, its blocks taken by index.
        unit, _ = unit_scaled(state)
        p = np.concatenate([_schmidt.probabilities(np.take(unit, r)) for r in rows])
        return entropy_of_probabilities(p, 1.0)

    def measure(state: np.ndarray) -> list[float]:
        return [entropy(state, q, rows) for q, rows in zip(subsystems, gathers)]

    ones = None if space.sector is None else space.sector.ones
    helps = 0
    if workers and helps_with(num_qubits, subsystems, ones):
        dimension = 1 << num_qubits if space.sector is None else space.sector.dimension
        helps = 1 + helpers(team, workers, 16 * dimension)
    return EntropyPool(measure, workers, helps)
