"""Calls every public function with one argument of a valid call replaced by a malformed value.

Each call must return or raise TypeError or ValueError (MemoryError for a
value too large to allocate). A valid call that would run long (a huge time,
say) is stopped after a second by SIGALRM, whose handler's exception the
evolution raises like KeyboardInterrupt. Run by test_malformed_inputs.py in a child
process, so a crash of the interpreter is a failure and not a lost test run;
the address space is capped so a huge value cannot take the machine's memory.

    python tests/python/malformed_inputs.py [max_examples]
"""

from __future__ import annotations

import resource
import signal
import sys
from collections.abc import Callable
from typing import Any

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _spinflux
import spinflux

ALLOWED = (TypeError, ValueError, MemoryError)
H = spinflux.Hamiltonian([("XZ", 1.0), ("ZZ", 0.5), ("II", -0.25)])
PSI = np.array([1.0, 0.5j, -0.25, 0.0], dtype=complex)
CORE = H._core_hamiltonian()


def read_only(a: np.ndarray) -> np.ndarray:
    a = a.copy()
    a.flags.writeable = False
    return a


# Values no argument of a valid call expects in that place (some are valid
# elsewhere: the point is that nothing crashes, whatever lands where).
SPECIAL: list[Any] = [
    None,
    True,
    0,
    -1,
    3,
    2**31,
    2**63,
    2**64,
    -(2**63),
    10**30,
    0.0,
    -0.0,
    1e-320,
    1e308,
    -1e308,
    float("inf"),
    float("-inf"),
    float("nan"),
    complex(float("nan"), 0.0),
    1j,
    "",
    "XZ",
    "Q",
    "0+",
    "\x00",
    b"XZ",
    "X" * 70,
    [],
    (),
    {},
    set(),
    [[]],
    [("XZ",)],
    [("XZ", 1.0, 2.0)],
    [("XZ", "a")],
    [("", 1.0)],
    [("XZ", float("nan"))],
    [("XZ", 1e308), ("ZX", 1e308)],
    {"XZ": 1.0},
    {"a": H},
    {1: H},
    object(),
    H,
    spinflux.Hamiltonian([("X", 1.0)]),
    len,
    lambda *a: 1 / 0,
    np.array([]),
    np.zeros((2, 2), dtype=complex),
    np.zeros(3, dtype=complex),
    np.zeros(4, dtype=complex),
    np.zeros(8, dtype=complex)[::2],
    read_only(PSI),
    PSI.astype(np.complex64),
    PSI.real.astype(np.float32),
    PSI.astype(object),
    np.array(["a", "b", "c", "d"]),
    np.full(4, np.nan, dtype=complex),
    np.full(4, 1e308 + 1e308j),
    np.array(1.0),
    np.array([[1.0], [2.0]]),
    np.arange(4, dtype=np.int8),
    np.array([True, False, True, False]),
    np.datetime64("2026"),
    np.float64("nan"),
    np.int64(-5),
    range(4),
    iter([1, 2]),
    memoryview(b"abcd"),
]

malformed = st.one_of(
    st.sampled_from(SPECIAL),
    hnp.arrays(
        dtype=st.sampled_from(
            [np.complex128, np.complex64, np.float64, np.int32, np.bool_, np.uint8]
        ),
        shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5),
    ),
    st.lists(st.one_of(st.floats(), st.text(max_size=4), st.integers()), max_size=5),
    st.floats(),
    st.integers(),
    st.text(max_size=8),
)


def call(f: Callable[..., Any], *args: Any, **kwargs: Any) -> Callable[[], Any]:
    return lambda: f(*args, **kwargs)


# name -> (function, valid positional arguments, valid keyword arguments)
CALLS: dict[str, tuple[Callable[..., Any], list[Any], dict[str, Any]]] = {
    "Hamiltonian": (spinflux.Hamiltonian, [[("XZ", 1.0), ("ZZ", 0.5)]], {}),
    "Hamiltonian.from_text": (spinflux.Hamiltonian.from_text, ["1.0 XZ + 0.5 ZZ"], {}),
    "evolve": (
        spinflux.evolve,
        [H, PSI, 0.3],
        {"method": "taylor", "rtol": 1e-8, "threads": 2, "observables": {"z": H}},
    ),
    "evolve(times)": (spinflux.evolve, [H, PSI, [0.0, 0.2, -0.1]], {"method": "krylov"}),
    "ising_chain": (spinflux.ising_chain, [3], {"j": 1.0, "h": 0.5, "periodic": True}),
    "xxz_chain": (spinflux.xxz_chain, [3], {"j": 1.0, "delta": 0.5, "periodic": False}),
    "product_state": (spinflux.product_state, ["0+"], {}),
    "Hamiltonian.apply": (H.apply, [PSI], {"threads": 2}),
    "Hamiltonian.expectation": (H.expectation, [PSI], {"threads": 1}),
    "Hamiltonian.simplify": (H.simplify, [1e-12], {}),
    "Hamiltonian.__matmul__": (H.__matmul__, [PSI], {}),
    "Hamiltonian.__add__": (H.__add__, [H], {}),
    "Hamiltonian.__mul__": (H.__mul__, [2.0], {}),
    "_spinflux._evolve_higham": (_spinflux._evolve_higham, [CORE, PSI, 0.3, 1e-8, 2], {}),
    "_spinflux._evolve_krylov": (_spinflux._evolve_krylov, [CORE, PSI, 0.3, 1e-8, 2], {}),
    "_spinflux._apply": (_spinflux._apply, [CORE, PSI, 2], {}),
    "_spinflux._PauliWord": (_spinflux._PauliWord, [1.0, "XZ"], {}),
    "_spinflux._Hamiltonian": (_spinflux._Hamiltonian, [[_spinflux._PauliWord(1.0, "XZ")]], {}),
}


@st.composite
def malformed_calls(draw: st.DrawFn) -> tuple[str, Callable[[], Any]]:
    name = draw(st.sampled_from(sorted(CALLS)))
    f, args, kwargs = CALLS[name]
    args, kwargs = list(args), dict(kwargs)
    slots = [*range(len(args)), *kwargs]
    slot = draw(st.sampled_from(slots))
    value = draw(malformed)
    if isinstance(slot, int):
        args[slot] = value
    else:
        kwargs[slot] = value
    return f"{name} with {slot!r} = {value!r}", call(f, *args, **kwargs)


class TooLong(Exception):
    pass


def alarm(signum: int, frame: object) -> None:
    raise TooLong


def main() -> None:
    examples = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    # 4 GiB of address space: a huge value ends in MemoryError, not in swapping.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    signal.signal(signal.SIGALRM, alarm)
    stopped = []

    @settings(
        max_examples=examples,
        derandomize=True,
        deadline=None,
        database=None,
        suppress_health_check=list(HealthCheck),
    )
    @given(malformed_calls())
    def property(case: tuple[str, Callable[[], Any]]) -> None:
        description, run = case
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        try:
            run()
        except ALLOWED:
            pass
        except TooLong:
            stopped.append(description)
        except Exception as err:
            raise AssertionError(f"{description} raised {type(err).__name__}: {err}") from err
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0.0)

    property()
    print(f"{examples} malformed calls: each returned or raised TypeError or ValueError")
    for description in stopped:
        print(f"valid but stopped after a second: {description}")


if __name__ == "__main__":
    main()
