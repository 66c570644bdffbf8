"""Time evolution psi(t) = exp(-i t H) psi with the core's propagators."""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, Union, overload

import numpy as np

import _spinflux
from spinflux._hamiltonian import Hamiltonian
from spinflux._states import as_state, check_nonzero, inner, resolve_threads

__all__ = ["Evolution", "evolve"]

Method = Literal["krylov", "taylor"]
Times = Union[float, Sequence[float], np.ndarray]

_PROPAGATORS: dict[str, Callable[..., np.ndarray]] = {
    "krylov": _spinflux._evolve_krylov,
    "taylor": _spinflux._evolve_higham,
}


@dataclass(frozen=True, eq=False)
class Evolution:
    """What ``evolve`` returns for a sequence of times (or with observables).

    Row k of every array belongs to ``times[k]``.
    """

    #: The requested times, as float64.
    times: np.ndarray
    #: The state at the last time.
    state: np.ndarray
    #: <psi|psi(t)> / <psi|psi>, the return (Loschmidt) amplitude of the initial state psi.
    overlaps: np.ndarray
    #: Name -> <psi(t)|O|psi(t)> / <psi(t)|psi(t)>; float64 for a Hermitian O, else complex128.
    observables: dict[str, np.ndarray] = field(default_factory=dict)

    @property
    def loschmidt_echo(self) -> np.ndarray:
        """|<psi|psi(t)>|^2 / <psi|psi>^2: the probability of finding the initial state again."""
        echo: np.ndarray = np.abs(self.overlaps) ** 2
        return echo

    def __getitem__(self, name: str) -> np.ndarray:
        """The values of the observable ``name``."""
        return self.observables[name]


@overload
def evolve(
    hamiltonian: Hamiltonian,
    psi: Any,
    t: float,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: None = ...,
    progress: bool = ...,
) -> np.ndarray: ...


@overload
def evolve(
    hamiltonian: Hamiltonian,
    psi: Any,
    t: float,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: Mapping[str, Hamiltonian],
    progress: bool = ...,
) -> Evolution: ...


@overload
def evolve(
    hamiltonian: Hamiltonian,
    psi: Any,
    t: Sequence[float] | np.ndarray,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: Mapping[str, Hamiltonian] | None = ...,
    progress: bool = ...,
) -> Evolution: ...


def evolve(
    hamiltonian: Hamiltonian,
    psi: Any,
    t: Times,
    *,
    method: Method = "krylov",
    rtol: float = 1e-8,
    threads: int | None = None,
    observables: Mapping[str, Hamiltonian] | None = None,
    progress: bool = False,
) -> np.ndarray | Evolution:
    """Evolves psi, the state at time 0, to time t: exp(-i t H) psi.

    Args:
        hamiltonian: H. ``method="krylov"`` needs H Hermitian.
        psi: the state at time 0, a vector of 2**n amplitudes (any numeric
            dtype; it is not changed). Need not be normalised.
        t: one time, or a sequence of times. For a sequence the state is
            carried from 0 to ``t[0]``, then from ``t[k-1]`` to ``t[k]``; the
            times may come in any order, and ``t[0] == 0`` gives psi itself as
            the first row.
        method: ``"krylov"`` (Lanczos, Hermitian H only) or ``"taylor"``
            (truncated Taylor series, any H).
        rtol: relative accuracy of each step from one time to the next,
            0 < rtol < 1 (the errors of successive steps add up).
        threads: OpenMP threads; None uses every core this process may run on.
        observables: ``{name: O}``; adds <O> at every time to the result.
        progress: show a progress bar (needs tqdm), filled in within each
            step as the core reports the products of H with the state done
            out of those planned; it shows 100% when the call returns.

    Returns:
        For a single number t without observables, the state at t as a new
        complex128 array. For a sequence or array of times, or with
        observables, an :class:`Evolution` with the times, the final state,
        the overlaps with psi and the observables' values.

    Raises:
        TypeError, ValueError: for any bad argument, before any computation.
        ImportError: ``progress=True`` without tqdm installed.
    """
    propagate = _PROPAGATORS[_check_method(method)]
    if not isinstance(hamiltonian, Hamiltonian):
        raise TypeError(f"evolve needs a spinflux.Hamiltonian, not {type(hamiltonian).__name__}")
    tol = _check_rtol(rtol)
    num_threads = resolve_threads(threads)
    times, single = _check_times(t)
    state = as_state(psi, hamiltonian.num_qubits)
    norm2 = check_nonzero(state)
    named = _check_observables(observables, hamiltonian.num_qubits)
    if method == "krylov" and not hamiltonian.is_hermitian():
        raise ValueError(
            "method='krylov' needs a Hermitian Hamiltonian (real total coefficient for every "
            "label); use method='taylor' for a non-Hermitian one"
        )
    steps = np.diff(times, prepend=0.0)
    _check_norm_bound(steps, hamiltonian)
    bar = _ProgressBar(len(steps)) if progress else None

    core = hamiltonian._core_hamiltonian()
    cores = {name: op._core_hamiltonian() for name, op in named.items()}
    overlaps = np.empty(len(times), dtype=np.complex128)
    values = np.empty((len(times), len(cores)), dtype=np.complex128)
    current = state
    try:
        for k, dt in enumerate(steps):
            if dt != 0.0:
                if bar is None:
                    current = propagate(core, current, float(dt), tol, num_threads)
                else:
                    current = propagate(core, current, float(dt), tol, num_threads, bar.within(k))
            overlaps[k] = inner(state, current) / norm2
            values[k] = _expectations(current, cores.values(), num_threads)
        if bar is not None:
            bar.finish()
    finally:
        if bar is not None:
            bar.close()

    if current is state:
        # No step ran (all times 0): the result must not be psi's own memory.
        current = state.copy()
    if single and observables is None:
        return current
    table = {
        name: values[:, i].real.copy() if op.is_hermitian() else values[:, i].copy()
        for i, (name, op) in enumerate(named.items())
    }
    return Evolution(times=times, state=current, overlaps=overlaps, observables=table)


def _expectations(
    state: np.ndarray, cores: Iterable[_spinflux._Hamiltonian], num_threads: int
) -> list[complex]:
    """<state|O|state> / <state|state> for each O."""
    norm2 = inner(state, state).real
    return [inner(state, _spinflux._apply(op, state, num_threads)) / norm2 for op in cores]


def _check_method(method: object) -> str:
    if not isinstance(method, str) or method not in _PROPAGATORS:
        raise ValueError(f"unknown method {method!r}: choose 'krylov' or 'taylor'")
    return method


def _check_rtol(rtol: object) -> float:
    if isinstance(rtol, bool) or not isinstance(rtol, numbers.Real):
        raise TypeError(f"rtol must be a real number, not {type(rtol).__name__}: {rtol!r}")
    if not 0.0 < float(rtol) < 1.0:
        raise ValueError(f"rtol must be in (0, 1), got {rtol!r}")
    return float(rtol)


def _check_times(t: object) -> tuple[np.ndarray, bool]:
    """The times as a float64 vector, and whether t was a single number."""
    if isinstance(t, (str, bytes)) or not isinstance(t, (numbers.Real, Iterable, np.ndarray)):
        raise TypeError(f"t must be a real number or a sequence of them, not {type(t).__name__}")
    array = np.asarray(t)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"t must hold real numbers, but {t!r} has dtype {array.dtype}")
    if array.ndim > 1:
        raise ValueError(f"t must be a number or a 1-d sequence, but it has shape {array.shape}")
    times = np.atleast_1d(array).astype(np.float64)
    if times.size == 0:
        raise ValueError("t is an empty sequence: give at least one time")
    if not np.isfinite(times).all():
        bad = int(np.flatnonzero(~np.isfinite(times))[0])
        raise ValueError(f"t must be finite, but t[{bad}] is {times[bad]}")
    # A NumPy array, even a 0-d one, counts as a sequence: the result type
    # follows the argument's type, not its value.
    return times, array.ndim == 0 and not isinstance(t, np.ndarray)


def _check_observables(
    observables: Mapping[str, Hamiltonian] | None, num_qubits: int
) -> dict[str, Hamiltonian]:
    if observables is None:
        return {}
    if not isinstance(observables, Mapping):
        raise TypeError(
            f"observables must be a mapping {{name: Hamiltonian}}, not {type(observables).__name__}"
        )
    for name, op in observables.items():
        if not isinstance(name, str):
            raise TypeError(f"observable names must be str, got {name!r}")
        if not isinstance(op, Hamiltonian):
            raise TypeError(
                f"observable {name!r} must be a spinflux.Hamiltonian, not {type(op).__name__}"
            )
        if op.num_qubits != num_qubits:
            raise ValueError(
                f"observable {name!r} acts on {op.num_qubits} qubits, "
                f"the Hamiltonian on {num_qubits}"
            )
    return dict(observables)


def _check_norm_bound(steps: np.ndarray, hamiltonian: Hamiltonian) -> None:
    with np.errstate(over="ignore"):
        largest = float(np.max(np.abs(steps))) * hamiltonian.norm_bound
    if not math.isfinite(largest):
        raise ValueError(
            "the time steps times the Hamiltonian's norm bound overflow: "
            f"largest step {float(np.max(np.abs(steps)))!r}, norm bound {hamiltonian.norm_bound!r}"
        )


class _ProgressBar:
    """One tqdm bar for a whole call: the steps between the times, each filled
    in as the core reports the products of H with a state done out of those
    planned for it."""

    def __init__(self, num_steps: int) -> None:
        try:
            from tqdm.auto import tqdm
        except ImportError as err:
            raise ImportError(
                "progress=True needs tqdm: pip install 'spinflux[progress]' (or pip install tqdm)"
            ) from err
        self._steps = num_steps
        self._bar = tqdm(
            total=num_steps,
            desc="evolve",
            bar_format="{desc}: {percentage:3.0f}%|{bar}| {postfix} [{elapsed}<{remaining}]",
        )
        self._position = 0.0

    def within(self, step: int) -> Callable[[int, int], None]:
        """The core's progress callback for the step to times[step]."""

        def report(done: int, planned: int) -> None:
            position = step + (done / planned if planned else 1.0)
            self._bar.set_postfix_str(
                f"step {step + 1}/{self._steps}, {done}/{planned} products", refresh=False
            )
            self._bar.update(position - self._position)
            self._position = position

        return report

    def finish(self) -> None:
        """Shows every step done, including those of zero length."""
        self._bar.update(self._steps - self._position)
        self._position = float(self._steps)

    def close(self) -> None:
        self._bar.close()
