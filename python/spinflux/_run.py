"""The record loop of an evolution, the same in one process and across ranks.

The loop steps every column of psi through the times at its unit scale,
measures each state (overlap, observables, entropies), writes it to the run
file and scales the final states back. What it computes with comes from a
backend: the stepper, the inner products and products of the measurements,
the entropies and the run file. :class:`OneProcess` is the backend of
``spinflux.evolve``; ``spinflux.mpi`` has one for the ranks.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np

from spinflux._checks import plan_step
from spinflux._driven import Advance, TimeDependentHamiltonian, coefficients_digest
from spinflux._entropy_pool import EntropyPool, entropy_pool
from spinflux._hamiltonian import Hamiltonian
from spinflux._progress import ProgressBar, Report
from spinflux._results import Evolution
from spinflux._sector import Space
from spinflux._states import (
    Scaled,
    inner_scaled,
    largest_part,
    overlap_and_values,
    scale_exponent,
    times_two_to,
)
from spinflux._store import Run, SaveStates, open_run

# How one state is carried through the steps: (advance, state, k, report) -> next state.
Chain = Callable[[Advance, np.ndarray, int, "Report | None"], np.ndarray]
# The core's planner of one step: (operator, dt, rtol, method, threads) -> plan.
StepPlan = Callable[[Any, float, float, str, int], dict[str, object]]


class Backend(Protocol):
    """What the record loop computes with, in one process or across ranks."""

    num_threads: int
    # Whether this process shows the progress bar (one rank of many does).
    shows_progress: bool
    # The stepper (state at times[k-1], k, report) -> state at times[k].
    advance: Advance

    def chain(self) -> Chain:
        """A new carrier of the states through the steps (one per call)."""

    def scale_exponent(self, state: np.ndarray) -> int:
        """The e of the state's unit scale state * 2**-e (of the whole state)."""

    def norm(self, unit: np.ndarray, name: str) -> Any:
        """<unit|unit> as the backend's measure() takes it; a backend whose caller has
        not refused a zero psi refuses it here, naming it."""

    def measure(
        self, reference: np.ndarray, norm: Any, state: np.ndarray
    ) -> tuple[complex, Sequence[complex]]:
        """(<reference|state> / norm, the observables' values in state)."""

    def entropy_pool(self) -> EntropyPool:
        """Where the steps hand each state for its entropies (records back in time order):
        worker threads beside the propagation, or in line."""

    def open_run(self, **fields: Any) -> Run | None:
        """The run file of the call (open_run's fields), or None without save=."""


@dataclass(frozen=True)
class Call:
    """The checked arguments of one evolve call that the loop records."""

    hamiltonian: Hamiltonian | TimeDependentHamiltonian
    times: np.ndarray
    method: str
    rtol: float
    max_step: float | None
    observables: dict[str, Hamiltonian]
    entropies: dict[str, tuple[int, ...]]
    # A single time with nothing to measure returns the state alone.
    state_only: bool


@dataclass(frozen=True)
class RunFile:
    """The save=, resume= and save_states= arguments of a call; described: attributes of a
    new run file that say what was run, in the caller's words."""

    save: str | os.PathLike[str] | None
    resume: bool
    save_states: SaveStates
    described: Mapping[str, str] | None = None


class Listener(Protocol):
    """Who is told as the record loop goes (the command line, which prints its rows so)."""

    def started(self) -> None:
        """Every argument is checked and the file (if any) open: the first step begins."""

    def time_done(
        self, k: int, b: int, overlap: complex, values: np.ndarray, entropies: np.ndarray
    ) -> None:
        """Time k of column b is done: its overlap, the observables' values and the
        entropies (in the order they were given)."""


def record(
    backend: Backend,
    call: Call,
    states: list[np.ndarray],
    batch: bool,
    progress: bool,
    file: RunFile,
    listener: Listener | None = None,
) -> np.ndarray | Evolution:
    """psi's columns (states) evolved through call.times and measured: the final state
    alone for call.state_only, else the Evolution. The listener, when given, is told when
    the steps begin and then each time's measurements once they are done, in the order of
    the records (a resumed run's times on disk first)."""
    shown = progress and backend.shows_progress
    bar = ProgressBar(len(call.times) * len(states)) if shown else None
    try:
        # Each column is evolved at its unit scale, an exact power of two, so that
        # no step rounds its amplitudes to the subnormal grid (or near overflow);
        # the measurements are ratios in which the scale cancels, and only the
        # final state is scaled back.
        exponents = [backend.scale_exponent(state) for state in states]
        units = [times_two_to(state, -e) for state, e in zip(states, exponents)]
        norms = [
            backend.norm(unit, f"psi[:, {b}]" if batch else "psi") for b, unit in enumerate(units)
        ]
        tables = _Tables(call, len(units))
        run = _open(backend, call, units, batch, file)
        try:
            finals = _steps(backend, call, units, exponents, norms, tables, run, bar, listener)
        finally:
            if run is not None:
                run.close()
    finally:
        if bar is not None:
            bar.close()
    finals = [times_two_to(final, e) for final, e in zip(finals, exponents)]
    return _result(call, finals, units, states, batch, tables)


class _Tables:
    """The measurements of every time (rows) and column: overlaps, values, entropies."""

    def __init__(self, call: Call, columns: int) -> None:
        shape = (len(call.times), columns)
        self.overlaps = np.empty(shape, dtype=np.complex128)
        self.values = np.empty((len(call.observables), *shape), dtype=np.complex128)
        self.entropy = np.empty((len(call.entropies), *shape), dtype=np.float64)


def _open(
    backend: Backend, call: Call, units: list[np.ndarray], batch: bool, file: RunFile
) -> Run | None:
    """The run file of the call through the backend, or None."""
    return backend.open_run(
        save=file.save,
        resume=file.resume,
        save_states=file.save_states,
        hamiltonian=call.hamiltonian,
        states=units,
        batch=batch,
        times=call.times,
        method=call.method,
        rtol=call.rtol,
        threads=backend.num_threads,
        max_step=call.max_step,
        observables=call.observables,
        entropies={key: list(q) for key, q in call.entropies.items()},
        coefficients=coefficients_digest(backend.advance),
        described=file.described,
    )


def _steps(
    backend: Backend,
    call: Call,
    units: list[np.ndarray],
    exponents: list[int],
    norms: list[Any],
    tables: _Tables,
    run: Run | None,
    bar: ProgressBar | None,
    listener: Listener | None,
) -> list[np.ndarray]:
    """Every step of every column from the first one not in the run file, measured and
    written as it is done; the final states at the unit scale."""
    finals = list(units)
    start = 0
    if run is not None:
        start = run.restore(tables.overlaps, tables.values, tables.entropy, finals)
        # The file holds states at psi's own scale; the steps run at the unit scale.
        finals = [
            final if final is unit else times_two_to(final, -e)
            for final, unit, e in zip(finals, units, exponents)
        ]
    count = len(call.times)
    if listener is not None:
        listener.started()
        for index in range(start):
            b, k = divmod(index, count)
            listener.time_done(
                k, b, tables.overlaps[k, b], tables.values[:, k, b], tables.entropy[:, k, b]
            )
    # One chain for every column: a column's first step starts from a state the
    # chain did not make, so the final state of the column before is kept.
    chain = backend.chain()

    def write(index: int, state: np.ndarray, row: list[float]) -> None:
        b, k = divmod(index, count)
        tables.entropy[:, k, b] = row
        if run is not None:
            run.write(
                index,
                times_two_to(state, exponents[b]),
                tables.overlaps[k, b],
                tables.values[:, k, b],
                tables.entropy[:, k, b],
            )
        if listener is not None:
            listener.time_done(
                k, b, tables.overlaps[k, b], tables.values[:, k, b], tables.entropy[:, k, b]
            )

    with backend.entropy_pool() as pool:
        for index in range(start, count * len(units)):
            b, k = divmod(index, count)
            report = None if bar is None else bar.within(index)
            finals[b] = current = chain(backend.advance, finals[b], k, report)
            measured = backend.measure(units[b], norms[b], current)
            tables.overlaps[k, b], tables.values[:, k, b] = measured
            # The entropies run on the pool's workers while the next step runs here;
            # their records come back, and are written, in time order.
            pool.submit(index, current)
            for done in pool.ready():
                write(*done)
        for done in pool.ready(wait=True):
            write(*done)
    if bar is not None:
        bar.finish()
    return finals


def _result(
    call: Call,
    finals: list[np.ndarray],
    units: list[np.ndarray],
    states: list[np.ndarray],
    batch: bool,
    tables: _Tables,
) -> np.ndarray | Evolution:
    """The call's result from the final states at psi's scale and the measurements."""
    if batch:
        final = np.stack(finals, axis=1)
    else:
        # With no step run (all times 0) the result must not be psi's own memory.
        final = finals[0].copy() if finals[0] is units[0] or finals[0] is states[0] else finals[0]
    if call.state_only:
        return final

    def column(a: np.ndarray) -> np.ndarray:
        """One column per initial state for a batch, a plain row per time otherwise."""
        return a if batch else a[:, 0].copy()

    values = tables.values
    return Evolution(
        times=call.times,
        state=final,
        overlaps=column(tables.overlaps),
        observables={
            name: column(values[i].real.copy() if op.is_hermitian() else values[i])
            for i, (name, op) in enumerate(call.observables.items())
        },
        entropies={name: column(tables.entropy[i]) for i, name in enumerate(call.entropies)},
    )


def check_steps(
    core: Any,
    times: np.ndarray,
    rtol: float,
    method: str,
    num_threads: int,
    step_plan: StepPlan,
) -> None:
    """Plans every step of a constant H with the propagator's own checks, before the
    first one runs; step_plan: the core's planner for the kind of operator.

    Each distinct step length is planned once (the plan depends on it alone),
    in the order the steps come; a zero step is planned too, so rtol and the
    Hamiltonian are checked even when no step runs.
    """
    steps = np.diff(times, prepend=0.0)
    _, first = np.unique(steps, return_index=True)
    for k in sorted(first.tolist()):
        dt = float(steps[k])
        try:
            plan_step(core, dt, rtol, method, num_threads, step_plan)
        except ValueError as err:
            start, end = (0.0 if k == 0 else float(times[k - 1])), float(times[k])
            raise ValueError(
                f"method={method!r} cannot step from t = {start!r} to t = {end!r}: {err}"
            ) from None


class OneProcess:
    """The backend of one process: the core's inner products and a space's products."""

    shows_progress = True

    def __init__(
        self,
        advance: Advance,
        chain: Callable[[], Chain],
        observables: list[Any],
        entropies: dict[str, tuple[int, ...]],
        num_qubits: int,
        num_threads: int,
        space: Space,
        *,
        team: int | None = None,
        workers: int = 0,
    ) -> None:
        # num_threads: the call's (its run file's); team: the propagation's and the
        # measurements', the rest the entropy workers'.
        self.advance = advance
        self._chain = chain
        self._observables = observables
        self._entropies = entropies
        self._num_qubits = num_qubits
        self.num_threads = num_threads
        self._team = num_threads if team is None else team
        self._workers = workers
        self._space = space

    def chain(self) -> Chain:
        return self._chain()

    def scale_exponent(self, state: np.ndarray) -> int:
        return scale_exponent(largest_part(state, self.num_threads))

    def norm(self, unit: np.ndarray, name: str) -> Scaled:
        # evolve refused a zero psi among its argument checks.
        return inner_scaled(unit, unit, self.num_threads)

    def measure(
        self, reference: np.ndarray, norm: Scaled, state: np.ndarray
    ) -> tuple[complex, Sequence[complex]]:
        return overlap_and_values(reference, norm, state, self._observables, self._team)

    def entropy_pool(self) -> EntropyPool:
        return entropy_pool(
            self._num_qubits, self._entropies.values(), self._space, self._workers, self._team
        )

    def open_run(self, **fields: Any) -> Run | None:
        # A run in a sector keeps the sector's amplitudes.
        return open_run(**fields, sector=self._space.sector)
