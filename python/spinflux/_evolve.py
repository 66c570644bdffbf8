"""Time evolution psi(t) = exp(-i t H) psi with the core's propagators, and the
two-time correlation functions that evolve two states side by side."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, overload

import numpy as np

import _spinflux
from spinflux._checks import (
    Method,
    Times,
    as_state,
    as_states,
    check_method,
    check_nonzero,
    check_rtol,
    check_times,
    resolve_threads,
)
from spinflux._driven import Advance, TimeDependentHamiltonian, driven_stepper
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_entropies, check_observables, entropy_of, expectations
from spinflux._progress import ProgressBar, Report
from spinflux._states import inner

__all__ = ["Evolution", "correlation", "evolve"]

_PROPAGATORS: dict[str, Callable[..., np.ndarray]] = {
    "chebyshev": _spinflux._evolve_chebyshev,
    "krylov": _spinflux._evolve_krylov,
    "taylor": _spinflux._evolve_higham,
}


@dataclass(frozen=True, eq=False)
class Evolution:
    """What ``evolve`` returns for a sequence of times (or with observables).

    Row k of every array belongs to ``times[k]``. For a batch psi of shape
    (2**n, B), ``state`` has that shape too and every other array has one
    column per initial state.
    """

    #: The requested times, as float64.
    times: np.ndarray
    #: The state at the last time.
    state: np.ndarray
    #: <psi|psi(t)> / <psi|psi>, the return (Loschmidt) amplitude of the initial state psi.
    overlaps: np.ndarray
    #: Name -> <psi(t)|O|psi(t)> / <psi(t)|psi(t)>; float64 for a Hermitian O, else complex128.
    observables: dict[str, np.ndarray] = field(default_factory=dict)
    #: Name -> the von Neumann entanglement entropy of the named qubits in psi(t), float64.
    entropies: dict[str, np.ndarray] = field(default_factory=dict)

    @property
    def loschmidt_echo(self) -> np.ndarray:
        """|<psi|psi(t)>|^2 / <psi|psi>^2: the probability of finding the initial state again."""
        echo: np.ndarray = np.abs(self.overlaps) ** 2
        return echo

    def __getitem__(self, name: str) -> np.ndarray:
        """The values of the observable or entropy ``name``."""
        if name in self.observables:
            return self.observables[name]
        return self.entropies[name]


@overload
def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: float,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: None = ...,
    progress: bool = ...,
    max_step: float | None = ...,
    entropies: None = ...,
) -> np.ndarray: ...


@overload
def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: float,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: Mapping[str, Hamiltonian],
    progress: bool = ...,
    max_step: float | None = ...,
    entropies: Mapping[str, Iterable[int]] | None = ...,
) -> Evolution: ...


@overload
def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: float,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: Mapping[str, Hamiltonian] | None = ...,
    progress: bool = ...,
    max_step: float | None = ...,
    entropies: Mapping[str, Iterable[int]],
) -> Evolution: ...


@overload
def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: Sequence[float] | np.ndarray,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: Mapping[str, Hamiltonian] | None = ...,
    progress: bool = ...,
    max_step: float | None = ...,
    entropies: Mapping[str, Iterable[int]] | None = ...,
) -> Evolution: ...


def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: Times,
    *,
    method: Method = "auto",
    rtol: float = 1e-8,
    threads: int | None = None,
    observables: Mapping[str, Hamiltonian] | None = None,
    progress: bool = False,
    max_step: float | None = None,
    entropies: Mapping[str, Iterable[int]] | None = None,
) -> np.ndarray | Evolution:
    """Evolves psi, the state at time 0, to time t: exp(-i t H) psi.

    Args:
        hamiltonian: H, or a :class:`TimeDependentHamiltonian` H(t) (then
            ``max_step`` is needed). ``method="chebyshev"`` and ``"krylov"``
            need H Hermitian up to its identity part (a complex identity
            coefficient is allowed).
        psi: the state at time 0, a vector of 2**n amplitudes (any numeric
            dtype; it is not changed), or an array of shape (2**n, B) whose B
            columns are evolved one after the other, each exactly as alone.
            Need not be normalised.
        t: one time, or a sequence of times. For a sequence the state is
            carried from 0 to ``t[0]``, then from ``t[k-1]`` to ``t[k]``; the
            times may come in any order, and ``t[0] == 0`` gives psi itself as
            the first row.
        method: ``"auto"`` (``"chebyshev"`` for a Hermitian H, else
            ``"taylor"``), ``"chebyshev"`` (Chebyshev series on rigorous
            spectral bounds, Hermitian H only), ``"krylov"`` (Lanczos,
            Hermitian H only) or ``"taylor"`` (truncated Taylor series, any H).
        rtol: relative accuracy of each call of the propagator, 0 < rtol < 1:
            of each step from one time to the next for a constant H, of each
            of the two exponentials per step for H(t) (the errors add up).
        threads: OpenMP threads, at least 1; -1 uses every core this process
            may run on, and None follows OMP_NUM_THREADS (every such core when
            it is not set).
        observables: ``{name: O}``; adds <O> at every time to the result.
        progress: show a progress bar (needs tqdm), filled in within each
            step as the core reports the products of H with the state done
            out of those planned; it shows 100% when the call returns.
        max_step: for H(t) only: the longest step of the fourth-order
            commutator-free Magnus scheme. Each interval between consecutive
            times is cut into equal steps of at most this length; the error of
            the time stepping falls as max_step**4.
        entropies: ``{name: qubits}``; adds the von Neumann entanglement
            entropy of those qubits (see :func:`entanglement_entropy`) at every
            time to the result.

    Returns:
        For a single number t without observables or entropies, the state at
        t as a new complex128 array (of psi's shape). Otherwise an
        :class:`Evolution` with the times, the final state, the overlaps with
        psi, the observables' and the entropies' values.

    Raises:
        TypeError, ValueError: for any bad argument, before any computation.
        ImportError: ``progress=True`` without tqdm installed.
    """
    name = check_method(method)
    if not isinstance(hamiltonian, (Hamiltonian, TimeDependentHamiltonian)):
        raise TypeError(
            "evolve needs a spinflux.Hamiltonian or TimeDependentHamiltonian, "
            f"not {type(hamiltonian).__name__}"
        )
    tol = check_rtol(rtol)
    num_threads = resolve_threads(threads)
    times, single = check_times(t)
    states, batch = as_states(psi)
    check_state_length(hamiltonian, states[0], num_threads, np.shape(psi) if batch else None)
    norms = [_check_column(state, b, batch) for b, state in enumerate(states)]
    named = check_observables(observables, hamiltonian.num_qubits)
    cuts = check_entropies(entropies, hamiltonian.num_qubits)
    clash = sorted(set(named) & set(cuts))
    if clash:
        raise ValueError(f"{clash[0]!r} names both an observable and an entropy")
    advance = _stepper(hamiltonian, times, max_step, name, tol, num_threads)
    steps = np.tile(np.diff(times, prepend=0.0), len(states))
    bar = ProgressBar(len(steps)) if progress else None

    cores = {name: op._core_hamiltonian() for name, op in named.items()}
    shape = (len(times), len(states))
    overlaps = np.empty(shape, dtype=np.complex128)
    values = np.empty((len(cores), *shape), dtype=np.complex128)
    entropy = np.empty((len(cuts), *shape), dtype=np.float64)
    finals = list(states)
    try:
        for index in range(len(steps)):
            b, k = divmod(index, len(times))
            report = None if bar is None else bar.within(index)
            finals[b] = current = advance(finals[b], k, report)
            overlaps[k, b] = inner(states[b], current) / norms[b]
            values[:, k, b] = expectations(current, cores.values(), num_threads)
            entropy[:, k, b] = [
                entropy_of(current, qubits, hamiltonian.num_qubits, 1.0)
                for qubits in cuts.values()
            ]
        if bar is not None:
            bar.finish()
    finally:
        if bar is not None:
            bar.close()

    if batch:
        final = np.stack(finals, axis=1)
    else:
        # With no step run (all times 0) the result must not be psi's own memory.
        final = finals[0].copy() if finals[0] is states[0] else finals[0]
    if single and observables is None and entropies is None:
        return final

    def column(a: np.ndarray) -> np.ndarray:
        """One column per initial state for a batch, a plain row per time otherwise."""
        return a if batch else a[:, 0].copy()

    table = {
        name: column(values[i].real.copy() if op.is_hermitian() else values[i])
        for i, (name, op) in enumerate(named.items())
    }
    return Evolution(
        times=times,
        state=final,
        overlaps=column(overlaps),
        observables=table,
        entropies={name: column(entropy[i]) for i, name in enumerate(cuts)},
    )


def correlation(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    a: Hamiltonian,
    b: Hamiltonian,
    times: Times,
    *,
    method: Method = "auto",
    rtol: float = 1e-8,
    threads: int | None = None,
    max_step: float | None = None,
) -> np.ndarray:
    """The two-time correlation <psi| U(t)^dag A U(t) B |psi> / <psi|psi> at each time.

    U(t) = exp(-i t H) for a Hamiltonian, the time-ordered evolution from 0 for
    a TimeDependentHamiltonian (which needs ``max_step``). psi and B psi are
    evolved side by side, each with the propagator ``method`` at accuracy
    ``rtol`` per step, as in :func:`spinflux.evolve`; at each time the result
    is <psi(t)| A |B psi (t)>.

    Args:
        hamiltonian: H or H(t).
        psi: the state at time 0, 2**n amplitudes; need not be normalised.
        a, b: the operators A and B, Hamiltonians on the same n qubits (any,
            Hermitian or not).
        times: one time or a sequence, walked in order as ``evolve`` does.

    Returns:
        A complex128 array with one value per time.

    Raises:
        TypeError, ValueError: for any bad argument, before any computation.
    """
    check_method(method)
    if not isinstance(hamiltonian, (Hamiltonian, TimeDependentHamiltonian)):
        raise TypeError(
            "correlation needs a spinflux.Hamiltonian or TimeDependentHamiltonian, "
            f"not {type(hamiltonian).__name__}"
        )
    n = hamiltonian.num_qubits
    for name, op in (("a", a), ("b", b)):
        if not isinstance(op, Hamiltonian):
            raise TypeError(f"{name} must be a spinflux.Hamiltonian, not {type(op).__name__}")
        if op.num_qubits != n:
            raise ValueError(f"{name} acts on {op.num_qubits} qubits, the Hamiltonian on {n}")
    tol = check_rtol(rtol)
    num_threads = resolve_threads(threads)
    checked_times, _ = check_times(times)
    state = as_state(psi)
    check_state_length(hamiltonian, state, num_threads)
    norm2 = check_nonzero(state)
    advance = _stepper(hamiltonian, checked_times, max_step, method, tol, num_threads)

    a_core = a._core_hamiltonian()
    kicked = _spinflux._apply(b._core_hamiltonian(), state, num_threads)
    values = np.zeros(len(checked_times), dtype=np.complex128)
    # B psi = 0 makes every value 0 (and has no direction to evolve).
    if inner(kicked, kicked).real == 0.0:
        return values
    for k in range(len(checked_times)):
        state = advance(state, k, None)
        kicked = advance(kicked, k, None)
        values[k] = inner(state, _spinflux._apply(a_core, kicked, num_threads)) / norm2
    return values


def _check_column(state: np.ndarray, b: int, batch: bool) -> float:
    """The squared norm of column b; a zero column has no expectation values."""
    if batch and not inner(state, state).real:
        raise ValueError(f"psi[:, {b}] is the zero vector")
    return check_nonzero(state)


def check_state_length(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    state: np.ndarray,
    num_threads: int,
    batch_shape: tuple[int, ...] | None = None,
) -> None:
    """The core's check of a state's length and the thread count, before any work."""
    core = _any_core(hamiltonian)
    try:
        _spinflux._check_call(core, len(state), num_threads)
    except ValueError as err:
        if batch_shape is None:
            raise
        raise ValueError(f"psi has shape {batch_shape}, one state per column: {err}") from None


def _any_core(hamiltonian: Hamiltonian | TimeDependentHamiltonian) -> _spinflux._Hamiltonian:
    """A core Hamiltonian on the same qubits (for checks that depend on them only)."""
    if isinstance(hamiltonian, TimeDependentHamiltonian):
        return hamiltonian.parts[0][0]._core_hamiltonian()
    return hamiltonian._core_hamiltonian()


def _stepper(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    times: np.ndarray,
    max_step: object,
    method: str,
    tol: float,
    num_threads: int,
) -> Advance:
    """The map (state at times[k-1], k) -> state at times[k], with times[-1] = 0.

    Every step is planned, with the propagator's own checks, before it returns.
    """
    method = resolve_method(method, hamiltonian)
    propagate = _PROPAGATORS[method]
    if isinstance(hamiltonian, TimeDependentHamiltonian):
        return driven_stepper(hamiltonian, times, max_step, method, propagate, tol, num_threads)
    if max_step is not None:
        raise ValueError("max_step is for a TimeDependentHamiltonian; this Hamiltonian is constant")
    steps = np.diff(times, prepend=0.0)
    core = hamiltonian._core_hamiltonian()
    _check_steps(core, times, steps, tol, method, num_threads)

    def advance(state: np.ndarray, k: int, report: Report | None) -> np.ndarray:
        dt = float(steps[k])
        if dt == 0.0:
            return state
        if report is None:
            return propagate(core, state, dt, tol, num_threads)
        return propagate(core, state, dt, tol, num_threads, report)

    return advance


def resolve_method(method: str, hamiltonian: Hamiltonian | TimeDependentHamiltonian) -> str:
    """The propagator's name: ``"auto"`` is Chebyshev for a Hermitian H, Taylor otherwise."""
    if method != "auto":
        return method
    return "chebyshev" if hamiltonian.is_hermitian() else "taylor"


def _check_steps(
    core: _spinflux._Hamiltonian,
    times: np.ndarray,
    steps: np.ndarray,
    rtol: float,
    method: str,
    num_threads: int,
) -> None:
    """Plans every step with the propagator's own checks, before the first one runs.

    Each distinct step length is planned once (the plan depends on it alone),
    in the order the steps come; a zero step is planned too, so rtol and the
    Hamiltonian are checked even when no step runs.
    """
    _, first = np.unique(steps, return_index=True)
    for k in sorted(first.tolist()):
        dt = float(steps[k])
        try:
            _spinflux._step_plan(core, dt, rtol, method, num_threads)
        except ValueError as err:
            start, end = (0.0 if k == 0 else float(times[k - 1])), float(times[k])
            raise ValueError(
                f"method={method!r} cannot step from t = {start!r} to t = {end!r}: {err}"
            ) from None
