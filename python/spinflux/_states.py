"""State vectors: product states, and the inner products every measurement uses.

Measurements are ratios (<psi|O|psi> / <psi|psi>, <psi|psi(t)> / <psi|psi>),
so they do not depend on psi's scale; its sums of squares do, and overflow
for amplitudes near 1e160 or vanish below 1e-160. The sums here are formed on
the state scaled by an exact power of two, as the core's propagators do, and
the ratio is taken of those.

Where a state is split over processes, each holding the part of it that an
operator op acts on (an MPI rank's chunk), the passes take that op: its parts
then combine every sum and largest part into the whole state's (collective).
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np

import _spinflux

__all__ = ["product_state"]

#: The amplitudes (of |0>, |1>) of each single-qubit state of a product state.
SINGLE_QUBIT = {
    "0": (1.0, 0.0),
    "1": (0.0, 1.0),
    "+": (2**-0.5, 2**-0.5),
    "-": (2**-0.5, -(2**-0.5)),
}

# A state whose largest |re|, |im| lies in this range needs no scaling: its
# squares summed over 2^62 entries stay normal and finite (the core's range).
_UNSCALED_MIN, _UNSCALED_MAX = 2.0**-256, 2.0**256

#: <a|b> as (z, e): the value z * 2**e, z formed on the unit-scaled vectors.
Scaled = tuple[complex, int]


def _dot(a: np.ndarray, b: np.ndarray, num_threads: int, op: Any = None) -> complex:
    # The core's inner product: summed over fixed chunks, so the value does not
    # depend on num_threads, and it wakes no BLAS thread pool (whose spinning
    # threads would take the cores from the propagators' OpenMP threads).
    if op is None:
        return complex(_spinflux._inner(a, b, num_threads))
    return complex(_spinflux._inner(a, b, num_threads, op))


def largest_part(state: np.ndarray, num_threads: int = 1, op: Any = None) -> float:
    """The largest |re| or |im| of state (NaN if an entry is), in one pass of the core."""
    parts = np.ascontiguousarray(state, dtype=np.complex128).reshape(-1)
    if op is not None:
        return float(_spinflux._largest_part(parts, num_threads, op))
    return float(_spinflux._largest_part(parts, num_threads)) if parts.size else 0.0


def scale_exponent(top: float) -> int:
    """The e of unit_scaled for a state whose largest part is top."""
    if top == 0.0 or _UNSCALED_MIN <= top <= _UNSCALED_MAX or not math.isfinite(top):
        return 0
    return math.frexp(top)[1]


def unit_scaled(state: np.ndarray, num_threads: int = 1, op: Any = None) -> tuple[np.ndarray, int]:
    """(state * 2**-e, e), exact: e = 0 for a zero state or one whose largest
    |re| or |im| lies in [2**-256, 2**256], else that largest part goes to [1/2, 1).
    The state it returns has e = 0 itself.

    Entries far below the largest may lose low bits to underflow; they count
    for less than a rounding error in any sum of squares.
    """
    e = scale_exponent(largest_part(state, num_threads, op))
    return times_two_to(state, -e), e


def times_two_to(state: np.ndarray, e: int) -> np.ndarray:
    """state * 2**e, exact unless amplitudes over- or underflow; state itself for e = 0."""
    if e == 0:
        return state
    parts = np.ascontiguousarray(state, dtype=np.complex128).view(np.float64)
    with np.errstate(over="ignore", under="ignore"):
        return np.ldexp(parts, e).view(np.complex128)


def inner_scaled(a: np.ndarray, b: np.ndarray, num_threads: int = 1, op: Any = None) -> Scaled:
    """<a|b> as (z, e), the value z * 2**e, whatever the scales of a and b."""
    sa, ea = unit_scaled(a, num_threads, op)
    sb, eb = unit_scaled(b, num_threads, op)
    return _dot(sa, sb, num_threads, op), ea + eb


def inner(a: np.ndarray, b: np.ndarray, num_threads: int = 1, op: Any = None) -> complex:
    """<a|b> of two complex128 vectors, by the core's inner product (the same
    value for every num_threads); inf or 0 only where the value itself
    overflows or underflows."""
    return ratio(inner_scaled(a, b, num_threads, op), (1.0 + 0j, 0))


def ratio(num: Scaled, den: Scaled) -> complex:
    """num / den as a complex number (inf or 0 only where the value is)."""
    z = num[0] / den[0]
    with np.errstate(over="ignore", under="ignore"):
        return complex(np.ldexp(z.real, num[1] - den[1]), np.ldexp(z.imag, num[1] - den[1]))


Apply = Callable[[Any, np.ndarray, int], np.ndarray]


def matrix_element(
    bra: np.ndarray,
    core: Any,
    ket: np.ndarray,
    num_threads: int,
    apply: Apply = _spinflux._apply,
) -> Scaled:
    """<bra|O|ket> as (z, e) for the core operator O, which acts on the unit-scaled ket;
    apply: the core's product for the kind of core operator (a sector's has its own)."""
    sb, eb = unit_scaled(bra, num_threads)
    sk, ek = unit_scaled(ket, num_threads)
    return _dot(sb, apply(core, sk, num_threads), num_threads), eb + ek


def _unit_expectation(
    unit: np.ndarray, core: Any, num_threads: int, apply: Apply, op: Any = None
) -> complex:
    """<unit|O|unit> for a unit-scaled state: a full-space Hamiltonian's (or a rank's
    share of one, its parts combined) summed as its product forms O unit, without storing
    it; another operator's (a sector's) from its product by apply."""
    if op is not None or isinstance(core, _spinflux._Hamiltonian):
        return complex(_spinflux._expectation(core, unit, num_threads))
    embedded = getattr(core, "unit_expectation", None)
    if embedded is not None:
        # Measured on the state moved into a larger space (a block's observable that
        # its group does not conserve).
        return complex(embedded(unit, num_threads))
    return _dot(unit, apply(core, unit, num_threads), num_threads, op)


def expectation_values(
    state: np.ndarray,
    cores: list[Any],
    num_threads: int,
    apply: Apply = _spinflux._apply,
    op: Any = None,
) -> list[complex]:
    """<state|O|state> / <state|state> for each core operator O, state non-zero."""
    unit, _ = unit_scaled(state, num_threads, op)
    norm2 = _dot(unit, unit, num_threads, op)
    return [_unit_expectation(unit, core, num_threads, apply, op) / norm2 for core in cores]


def overlap_and_values(
    reference: np.ndarray,
    reference_norm2: Scaled,
    state: np.ndarray,
    cores: list[Any],
    num_threads: int,
    apply: Apply = _spinflux._apply,
) -> tuple[complex, list[complex]]:
    """(<reference|state> / <reference|reference>, expectation_values(state, cores)) for a
    unit-scaled reference (as unit_scaled returns it) and its inner_scaled with itself:
    one pass for state's scale, one for both its inner products."""
    unit, e = unit_scaled(state, num_threads)
    cross, norm2 = _spinflux._inner_pair(reference, unit, num_threads)
    overlap = ratio((complex(cross), e), reference_norm2)
    return overlap, [
        _unit_expectation(unit, op, num_threads, apply) / complex(norm2) for op in cores
    ]


def normalized(state: np.ndarray, num_threads: int = 1, op: Any = None) -> tuple[np.ndarray, float]:
    """(state / |state|, |state|) for a non-zero state; |state| is inf or 0 only
    where the norm itself overflows or underflows."""
    unit, e = unit_scaled(state, num_threads, op)
    length = math.sqrt(_dot(unit, unit, num_threads, op).real)
    with np.errstate(over="ignore", under="ignore"):
        return unit / length, float(np.ldexp(length, e))


def is_zero(state: np.ndarray) -> bool:
    """Whether every amplitude is exactly 0 (at any scale)."""
    return not np.any(state)


def product_state(pattern: str) -> np.ndarray:
    """The normalised product state given by one character per qubit.

    Parameters
    ----------
    pattern : str
        One of ``0`` and ``1`` (the Z basis) or ``+`` and ``-`` (the X basis)
        per qubit. As with Pauli labels, the leftmost character is the most
        significant bit: ``product_state("10")`` is the basis state with
        index 2.

    Returns
    -------
    numpy.ndarray
        complex128, 2**n amplitudes.

    Raises
    ------
    TypeError
        ``pattern`` is not a str.
    ValueError
        ``pattern`` is empty or has another character.

    Examples
    --------
    >>> import spinflux
    >>> spinflux.product_state("10")
    array([0.+0.j, 0.+0.j, 1.+0.j, 0.+0.j])
    """
    if not isinstance(pattern, str):
        raise TypeError(f"product_state needs a str, not {type(pattern).__name__}")
    if not pattern:
        raise ValueError("product_state needs at least one qubit, got ''")
    bad = sorted(set(pattern) - set(SINGLE_QUBIT))
    if bad:
        raise ValueError(
            f"product_state({pattern!r}) has character(s) {''.join(bad)!r}; use 0, 1, + or -"
        )
    return kron_product(pattern, np.ones(1, dtype=np.complex128))


def kron_product(pattern: str, state: np.ndarray) -> np.ndarray:
    """state (x) the single-qubit states of pattern, in order."""
    for char in pattern:
        state = np.kron(state, np.asarray(SINGLE_QUBIT[char], dtype=np.complex128))
    return state
