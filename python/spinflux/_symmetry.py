"""Lattice symmetry blocks under a Sector: the generators from the keyword arguments, and
states in and out of a block (the core's _SymmetricBasis does the work)."""

from __future__ import annotations

import cmath
import fractions
import itertools
import math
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


def _order(perm: tuple[int, ...]) -> int:
    """The order of a permutation: the least common multiple of its cycles' lengths."""
    order, seen = 1, [False] * len(perm)
    for start in range(len(perm)):
        length, i = 0, start
        while not seen[i]:
            seen[i], i, length = True, perm[i], length + 1
        if length:
            order = order * length // math.gcd(order, length)
    return order


def _relations(perms: list[tuple[int, ...]]) -> list[list[int]]:
    """Words in the generators that give the identity, as exponent vectors, enough that a
    choice of one-dimensional characters is consistent iff each of them has character 1:
    the closing edges of a breadth-first tree of the group (the permutations are valid)."""
    n = len(perms[0])
    identity = tuple(range(n))
    exponents = {identity: [0] * len(perms)}
    frontier, out = [identity], []
    while frontier:
        grown = []
        for element in frontier:
            for k, g in enumerate(perms):
                image = tuple(g[element[i]] for i in range(n))
                word = list(exponents[element])
                word[k] += 1
                known = exponents.get(image)
                if known is None:
                    exponents[image] = word
                    grown.append(image)
                else:
                    out.append([a - b for a, b in zip(word, known)])
        frontier = grown
    return out


def characters(perms: list[tuple[int, ...]]) -> list[tuple[int, ...]]:
    """Every consistent choice of one-dimensional characters of the group the permutations
    generate: for generator k of order o_k the numerator j_k of exp(2 pi i j_k / o_k), in
    increasing order of (j_0, j_1, ...)."""
    if not perms:
        return [()]
    orders = [_order(p) for p in perms]
    relations = _relations(perms)
    out = []
    for js in itertools.product(*(range(o) for o in orders)):
        # exp(2 pi i sum_k a_k j_k / o_k) = 1: the turns sum to an integer.
        if all(
            sum(fractions.Fraction(a * j, o) for a, j, o in zip(word, js, orders)).denominator == 1
            for word in relations
        ):
            out.append(js)
    return out


def orders(perms: list[tuple[int, ...]]) -> list[int]:
    """The order of each permutation."""
    return [_order(p) for p in perms]


def commute(a: tuple[int, ...], b: tuple[int, ...]) -> bool:
    """Whether two site permutations commute."""
    return all(a[b[i]] == b[a[i]] for i in range(len(a)))


# How the spin flip prod_i X_i maps each single-qubit state, and the sign it gives.
_FLIPPED = {"0": ("1", 1), "1": ("0", 1), "+": ("+", 1), "-": ("-", -1)}


def pattern_share(n: int, gens: list[Generator], pattern: str) -> tuple[float, int] | None:
    """The share of the product state ``pattern`` (0, 1, + and - per qubit) in the block of
    these generators when the state's part there is a multiple of a single |r~> up to the
    orbit's phases, which holds for a pattern of 0 and 1 (its share S/|G|, S the elements
    that leave it as it is) and one of + alone (in the block of trivial characters); 0 where
    the characters do not all agree with the signs the stabiliser gives, so it has no part.
    With the group's order; None for other patterns."""
    plus_only = set(pattern) == {"+"}
    if set(pattern) - {"0", "1"} and not plus_only:
        return None
    identity = (tuple(range(n)), False)
    character = {identity: 1 + 0j}
    frontier = [identity]
    while frontier:
        grown = []
        for perm, flipped in frontier:
            for sites, flip, chi, _ in gens:
                step = tuple(sites) if sites else tuple(range(n))
                key = (tuple(step[perm[i]] for i in range(n)), flipped != flip)
                if key not in character:
                    character[key] = character[(perm, flipped)] * chi
                    grown.append(key)
        frontier = grown
    stabiliser = 0
    for (perm, flipped), chi in character.items():
        image = [""] * n
        sign = 1
        for i, c in enumerate(pattern):
            if flipped:
                c, s = _FLIPPED[c]
                sign *= s
            image[perm[i]] = c
        if "".join(image) == pattern:
            if abs(chi - sign) > 1e-9:
                return 0.0, len(character)
            stabiliser += 1
    return (1.0 if plus_only else stabiliser / len(character)), len(character)
