"""The argument rules the public functions share: numbers, threads, methods, times, states.

Each turns a caller's value into what the core takes, or raises an error that
names the value. The core checks its own invariants; these rules only convert
types and word the messages.
"""

from __future__ import annotations

import math
import numbers
import os
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Literal, Union, cast, get_args

import numpy as np

import _spinflux
from spinflux._free_cores import free_cores
from spinflux._states import is_zero

Method = Literal["auto", "chebyshev", "krylov", "taylor"]
Times = Union[float, Sequence[float], np.ndarray]

# The core's limit (its masks are single 64-bit words).
MAX_QUBITS: int = _spinflux._MAX_QUBITS

# The core takes a signed 32-bit thread count.
_INT32 = range(-(2**31), 2**31)


# -- numbers -------------------------------------------------------------------------


def real_number(value: object, name: str) -> float:
    """value as a float, if it is a real number (not a bool)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}: {value!r}")
    return float(value)


def check_real(value: object, name: str) -> float:
    """A finite real number as a float."""
    number = real_number(value, name)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return number


def check_complex(value: object, name: str) -> complex:
    """A finite number (not a bool) as a complex."""
    if isinstance(value, bool) or not isinstance(value, numbers.Number):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}: {value!r}")
    try:
        number = complex(cast(Any, value))
    except (TypeError, ValueError) as err:
        raise TypeError(f"{name} is not a complex number: {value!r}") from err
    if not (math.isfinite(number.real) and math.isfinite(number.imag)):
        raise ValueError(f"{name} is not finite: {value!r}")
    return number


def check_num_qubits(n: object) -> int:
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise TypeError(f"the number of qubits must be an int, not {type(n).__name__}: {n!r}")
    if not 1 <= int(n) <= MAX_QUBITS:
        raise ValueError(f"the number of qubits must be between 1 and {MAX_QUBITS}, got {n!r}")
    return int(n)


# -- threads -------------------------------------------------------------------------


def available_cores() -> int:
    """The number of cores this process may run on (its CPU affinity)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


_MAX_THREADS = _INT32.stop - 1


def omp_num_threads() -> int | None:
    """The thread count OMP_NUM_THREADS sets, None when it is unset or blank.

    A list such as ``"4,2"`` gives the outermost level, the one the core uses.
    Any other value is refused by name: OpenMP would only warn (or, past 2**31 - 1,
    say nothing) and the run would go on with a count nobody asked for.
    """
    setting = os.environ.get("OMP_NUM_THREADS", "")
    if not setting.strip():
        return None
    first = setting.split(",")[0].strip()
    if re.fullmatch("[0-9]+", first) and 1 <= int(first) <= _MAX_THREADS:
        return int(first)
    raise ValueError(
        f"OMP_NUM_THREADS={setting!r} is not a thread count: it must be a whole number from 1 "
        f"to {_MAX_THREADS} (or a list such as '4,2', whose first entry is the count)"
    )


def default_threads() -> int:
    """OMP_NUM_THREADS when it is set (see omp_num_threads), else the cores other programs
    leave free."""
    count = omp_num_threads()
    return free_cores() if count is None else count


def resolve_threads(threads: object) -> int:
    """The thread count to pass to the core.

    None follows OMP_NUM_THREADS, else the free cores (default_threads); -1
    means every available core, as SciPy's ``workers=-1``; other counts must be
    positive. (The core itself takes 0 or less as one thread; a caller who
    writes 0 has more likely made a mistake.)
    """
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(
            f"threads must be an int or None, not {type(threads).__name__}: {threads!r}"
        )
    if int(threads) == -1:
        return available_cores()
    if int(threads) not in _INT32:
        raise ValueError(
            f"threads must fit a signed 32-bit integer (1 to {_MAX_THREADS}, or -1 for every "
            f"available core), got {threads!r}"
        )
    if int(threads) < 1:
        raise ValueError(
            f"threads must be at least 1, or -1 for every available core, got {threads!r}"
        )
    return int(threads)


# -- the propagation's settings ------------------------------------------------------


def check_method(method: object) -> str:
    if not isinstance(method, str) or method not in get_args(Method):
        raise ValueError(
            f"unknown method {method!r}: choose 'auto', 'chebyshev', 'krylov' or 'taylor'"
        )
    return method


def check_rtol(rtol: object) -> float:
    """rtol as a float; its value is the core's to check (when it plans a step)."""
    return real_number(rtol, "rtol")


def plan_step(
    core: Any,
    dt: float,
    rtol: float,
    method: str,
    num_threads: int,
    step_plan: Callable[[Any, float, float, str, int], dict[str, object]] = _spinflux._step_plan,
) -> dict[str, object]:
    """The core's plan of a step of length dt, with the core's checks; step_plan:
    the core's planner for the kind of core operator (a sector's has its own).

    The core plans an rtol below the step's rounding floor as the floor; asked
    for here, by a caller who means it, such an rtol is refused (check_floor).
    """
    plan = step_plan(core, dt, rtol, method, num_threads)
    check_floor(rtol, plan)
    return plan


def check_floor(rtol: float, plan: Mapping[str, object]) -> None:
    """Refuses an rtol below the rounding floor of a core plan, in real or imaginary time.

    The core plans such an rtol as the floor; a caller who asks for less is told so.
    """
    floor = cast(float, plan["rtol_floor"])
    if rtol < floor:
        raise ValueError(
            f"rtol={rtol!r} is below the rounding floor {floor:.3g} of this step, about "
            "1.2e-15 * max(1, |dt| * sum|coeff|): no propagator can promise less"
        )


def check_times(t: object) -> tuple[np.ndarray, bool]:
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


# -- states --------------------------------------------------------------------------


def as_state(psi: Any) -> np.ndarray:
    """psi as a C-contiguous complex128 vector, or a clear error.

    Its length is the core's to check against the Hamiltonian.
    """
    array = np.asarray(psi)
    if array.dtype.kind not in "biufc":
        raise TypeError(f"psi must hold numbers, but its dtype is {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"psi must be a 1-d vector, but it has shape {array.shape}")
    state = np.ascontiguousarray(array, dtype=np.complex128)
    if not np.isfinite(state).all():
        bad = int(np.flatnonzero(~np.isfinite(state))[0])
        raise ValueError(f"psi has a non-finite amplitude at index {bad}: {state[bad]}")
    return state


def as_states(psi: Any) -> tuple[list[np.ndarray], bool]:
    """The columns of psi as contiguous complex128 vectors, and whether psi was 2-d.

    A vector is one state; an array of shape (2**n, B) is B states, one per
    column. Their length is the core's to check against the Hamiltonian.
    """
    array = np.asarray(psi)
    if array.dtype.kind not in "biufc":
        raise TypeError(f"psi must hold numbers, but its dtype is {array.dtype}")
    if array.ndim == 1:
        return [as_state(array)], False
    if array.ndim != 2:
        raise ValueError(
            f"psi must be a 1-d vector or a 2-d array of column vectors, "
            f"but it has shape {array.shape}"
        )
    if array.shape[1] == 0:
        raise ValueError(f"psi has shape {array.shape}: a batch needs at least one column")
    if not np.isfinite(array).all():
        row, col = (int(i[0]) for i in np.nonzero(~np.isfinite(array)))
        raise ValueError(
            f"psi has a non-finite amplitude at index ({row}, {col}): {array[row, col]}"
        )
    columns = [
        np.ascontiguousarray(array[:, b], dtype=np.complex128) for b in range(array.shape[1])
    ]
    return columns, True


def check_call(
    core: Any,
    state: np.ndarray,
    batch_shape: tuple[int, ...] | None = None,
    check: Callable[[Any, int], None] = _spinflux._check_call,
) -> None:
    """The core's check of a state's length, before any work; batch_shape: the
    shape of psi when state is one of its columns; check: the core's check for
    the kind of core operator (a sector's has its own)."""
    try:
        check(core, len(state))
    except ValueError as err:
        if batch_shape is None:
            raise
        raise ValueError(f"psi has shape {batch_shape}, one state per column: {err}") from None


def check_nonzero(state: np.ndarray, name: str = "psi") -> None:
    """A zero vector has no expectation values (whatever the scale of the others)."""
    if is_zero(state):
        raise ValueError(f"{name} is the zero vector")
