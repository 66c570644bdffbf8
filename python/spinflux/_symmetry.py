"""Lattice symmetry blocks under a Sector: the generators from the keyword arguments, and
states in and out of a block (the core's _SymmetricBasis does the work)."""

from __future__ import annotations

import cmath
import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np

import _spinflux
from spinflux import _schmidt

Generator = tuple[list[int], bool, complex, str]

# exp(2 pi i q / 4): the exact characters at momentum 0, pi/2, pi and 3 pi/2.
_QUARTER_TURNS = (1 + 0j, 1j, -1 + 0j, -1j)


def _int(value: object, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}: {value!r}")
    return int(value)


def _sign(value: object, name: str) -> int:
    sign = _int(value, name)
    if sign not in (1, -1):
        raise ValueError(f"{name} must be +1 or -1, got {name} = {sign}")
    return sign


def momentum_character(n: int, m: int) -> complex:
    """exp(2 pi i m / n), exact where it is +-1 or +-i."""
    q = m % n
    if 4 * q % n == 0:
        return _QUARTER_TURNS[4 * q // n]
    return cmath.exp(2j * cmath.pi * q / n)


def generators(
    n: int,
    momentum: object,
    parity: object,
    flip: object,
    symmetries: object,
) -> list[Generator]:
    """The block's generators as the core takes them: (sites, flip, character, name)."""
    out: list[Generator] = []
    if momentum is not None:
        m = _int(momentum, "momentum")
        out.append(
            ([(i + 1) % n for i in range(n)], False, momentum_character(n, m), "the translation")
        )
    if parity is not None:
        out.append(
            (
                [n - 1 - i for i in range(n)],
                False,
                complex(_sign(parity, "parity")),
                "the reflection",
            )
        )
    if symmetries is not None:
        if isinstance(symmetries, (str, bytes)) or not isinstance(symmetries, Sequence):
            raise TypeError(
                "symmetries must be a list of (permutation, character) pairs, not "
                f"{type(symmetries).__name__}"
            )
        for k, item in enumerate(symmetries):
            if not isinstance(item, Sequence) or isinstance(item, (str, bytes)) or len(item) != 2:
                raise TypeError(
                    f"symmetry {k} must be a (permutation, character) pair, got {item!r}"
                )
            perm, character = item
            sites = np.asarray(perm)
            if sites.ndim != 1 or (sites.size and sites.dtype.kind not in "iu"):
                raise TypeError(f"the permutation of symmetry {k} must list site numbers: {perm!r}")
            if sites.size and sites.min() < 0:
                raise ValueError(
                    f"the permutation of symmetry {k} moves a site to site {int(sites.min())}, "
                    f"outside 0..{n - 1}"
                )
            if not isinstance(character, numbers.Complex) or isinstance(character, bool):
                raise TypeError(
                    f"the character of symmetry {k} must be a number, not "
                    f"{type(character).__name__}"
                )
            out.append(([int(s) for s in sites], False, complex(character), f"symmetry {k}"))
    if flip is not None:
        out.append(([], True, complex(_sign(flip, "flip")), "the spin flip"))
    return out


def index_of(core: _spinflux._SymmetricBasis, flat: np.ndarray, describe: str) -> np.ndarray:
    """The block indices of representatives (uint64 states below 2**n)."""
    reps, index, _ = core._representatives(flat)
    dimension = core._dimension()
    for state, rep, i in zip(flat, reps, index):
        if rep != state:
            raise ValueError(
                f"the state {int(state)} is not in {describe}: its orbit's representative "
                f"is {int(rep)}"
            )
        if i == dimension:
            raise ValueError(
                f"the state {int(state)} is not in {describe}: its orbit has no state of "
                "this block (the characters cancel on it)"
            )
    result: np.ndarray = index.view(np.int64)
    return result


def product_entry(
    core: _spinflux._SymmetricBasis, state: int, describe: str, pattern: str
) -> tuple[int, complex]:
    """The block's part of the product state, normalised: its one amplitude
    ``<r~|s> / |<r~|s>|`` and where it is."""
    _, index, chi = core._representatives(np.array([state], dtype=np.uint64))
    if index[0] == core._dimension():
        raise ValueError(
            f"{pattern!r} has no part in {describe}: the characters cancel on its orbit"
        )
    return int(index[0]), complex(np.conj(chi[0]))


def schmidt_probabilities(
    core: _spinflux._SymmetricBasis,
    ones: int | None,
    state: np.ndarray,
    qubits: tuple[int, ...],
    small_squares: bool,
    threads: int,
) -> np.ndarray:
    """The squared Schmidt values of a block state, from the state embedded in its U(1)
    sector (blocks per number of ones of the subsystem) or in the full space."""
    n = core._num_qubits()
    if ones is not None:
        sector = _spinflux._U1Basis(n, ones)
        amplitudes = core._embed(state, True, threads)
        mask = sum(1 << (n - 1 - q) for q in qubits)
        blocks = sector._schmidt_blocks(amplitudes, mask, threads)
        values = [_schmidt.probabilities(b, small_squares) for b in blocks]
        p: np.ndarray = np.concatenate(values) if values else np.zeros(0)
        return p
    full = core._embed(state, False, threads)
    rest = [q for q in range(n) if q not in qubits]
    tensor = full.reshape((2,) * n).transpose([*qubits, *rest])
    matrix = tensor.reshape(1 << len(qubits), 1 << len(rest))
    result: np.ndarray = _schmidt.probabilities(matrix, small_squares)
    return result


def frozen(symmetries: Any) -> Any:
    """The symmetries as nested tuples (for equality, hashing and the repr); None stays."""
    if symmetries is None:
        return None
    try:
        return tuple((tuple(int(s) for s in perm), complex(c)) for perm, c in symmetries)
    except (TypeError, ValueError):
        # generators() words the refusal of a malformed list.
        return None
