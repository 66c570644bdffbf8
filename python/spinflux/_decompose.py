"""A state split over the blocks of a symmetry group, and its evolution block by block:
each block evolves on its own, and the measurements are recombined from the blocks (an
observable the group conserves) or taken on the state put back together (any other one,
the overlaps' normalisation and the entropies)."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import _spinflux
from spinflux._checks import as_state, check_nonzero
from spinflux._driven import Advance, TimeDependentHamiltonian
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_entropies, check_observables, entropy_of
from spinflux._operators import SiteOperator
from spinflux._progress import ProgressBar, Report
from spinflux._results import Evolution, check_distinct_names
from spinflux._run import Chain, Listener
from spinflux._sector import Sector, Space
from spinflux._states import inner, largest_part, scale_exponent, times_two_to

__all__ = ["Decomposition", "decompose"]

# Blocks whose share of |psi|^2 is at most this are rounding (the characters of a block
# psi does not touch sum to zero only up to it), left out and counted as outside.
_ROUNDING_WEIGHT = 1e-24


@dataclass(frozen=True, eq=False)
class Decomposition:
    """A state split over the blocks it touches, as :func:`decompose` returns it.

    :func:`evolve` takes it in place of psi and evolves it block by block (see
    :func:`decompose`).

    Attributes
    ----------
    blocks : tuple of Sector
        The blocks psi has a part in, in the order they were given.
    states : tuple of numpy.ndarray
        Each block's part of psi (``block.project(psi)``, psi's scale), complex128.
    weights : numpy.ndarray
        Each block's share ``|part|^2 / |psi|^2``.
    outside : float
        The share of ``|psi|^2`` in none of the blocks, ``1 - sum(weights)`` (up to
        rounding, 0 when the blocks tile psi's space).
    sector : Sector or None
        The U(1) sector psi's amplitudes are in, or None for the full space: the
        space ``recombine`` and an evolution's states return to.
    """

    blocks: tuple[Sector, ...]
    states: tuple[np.ndarray, ...] = field(repr=False)
    weights: np.ndarray
    outside: float
    sector: Sector | None = None

    @property
    def num_qubits(self) -> int:
        """n."""
        return self.blocks[0].num_qubits

    def recombine(self, states: Iterable[Any] | None = None) -> np.ndarray:
        """The state of psi's space made of one state per block, ``sum_b embed_b(s_b)``.

        Parameters
        ----------
        states : iterable of array_like, optional
            One state per block, in the order of ``blocks`` (default: ``states``,
            which gives psi's part in the blocks, psi itself when nothing is
            outside).

        Returns
        -------
        numpy.ndarray
            complex128, 2**n amplitudes, or ``sector.dimension`` with a sector.

        Raises
        ------
        ValueError
            Not one state per block, or a state of the wrong length.
        """
        parts = list(self.states if states is None else states)
        if len(parts) != len(self.blocks):
            raise ValueError(
                f"recombine needs one state per block, {len(self.blocks)}, got {len(parts)}"
            )
        return _recombine(self, parts)


def decompose(psi: Any, blocks: Iterable[Sector], *, sector: Sector | None = None) -> Decomposition:
    """psi split over the blocks of a symmetry group: each block's part of it, and the
    weight that falls outside them.

    A state that is not symmetric, such as a Neel state on a ring, has parts in
    a few blocks (the Neel state in two: momentum 0 and pi). :func:`evolve`
    takes the decomposition in place of psi and evolves each part in its block,
    which is many times smaller than psi's space, and recombines the results:
    the overlaps and echoes, each observable (from the blocks for one the group
    conserves, else on the state put back together at each time), the
    entanglement entropies (from the state put back together) and the states
    (in psi's space).

    Parameters
    ----------
    psi : array_like
        One state: 2**n amplitudes, or ``sector.dimension`` with ``sector``;
        need not be normalised.
    blocks : iterable of Sector
        Blocks of one group, such as :func:`blocks` lists them, all on n qubits
        and each state in at most one of them (for psi in a U(1) sector, blocks
        with its number of ones). They are gone through once, and only those psi
        has a part in are kept: a part whose share of ``|psi|^2`` is at most
        1e-24 is rounding and counts as outside.
    sector : Sector, optional
        The U(1) sector psi's amplitudes are in (a plain ``Sector(n, ones=k)``);
        default the full space.

    Returns
    -------
    Decomposition

    Raises
    ------
    TypeError
        psi does not hold numbers; ``sector`` or a block is not a Sector.
    ValueError
        psi is not one vector of its space's length, is zero or has a non-finite
        amplitude; ``sector`` is a block; a block on another number of qubits, of
        another number of ones than ``sector``, or given twice; blocks that hold
        more than psi (they overlap); psi with no part in any block.

    Examples
    --------
    >>> import spinflux
    >>> U = spinflux.Sector(8, ones=4)
    >>> neel = U.product_state("01010101")
    >>> split = spinflux.decompose(
    ...     neel, spinflux.blocks(8, ones=4, momentum=True, parity=True, flip=True), sector=U
    ... )
    >>> split.blocks[1]
    Sector(8, ones=4, momentum=4, parity=-1, flip=-1)
    >>> len(split.blocks), split.weights.round(12).tolist()
    (2, [0.5, 0.5])
    """
    if sector is not None and (not isinstance(sector, Sector) or sector.symmetric):
        raise (TypeError if not isinstance(sector, Sector) else ValueError)(
            f"sector must be the U(1) sector psi is in, Sector(n, ones=k), got {sector!r}"
        )
    state = as_state(psi)
    if sector is not None:
        state = sector._sector_state(state)
    elif len(state) < 2 or len(state) & (len(state) - 1):
        raise ValueError(
            f"psi must be a vector of 2**n amplitudes (or give its sector=), but it has "
            f"length {len(state)}"
        )
    check_nonzero(state)
    n = sector.num_qubits if sector is not None else len(state).bit_length() - 1
    norm2 = inner(state, state)
    kept: list[tuple[Sector, np.ndarray, float]] = []
    seen: set[Sector] = set()
    total = 0.0
    for block in blocks:
        _check_block(block, n, sector, seen)
        part = block.project(state)
        weight = inner(part, part).real / norm2.real
        total += weight
        if weight > _ROUNDING_WEIGHT:
            kept.append((block, part, weight))
    if total > 1.0 + 1e-9:
        raise ValueError(
            f"the blocks hold {total!r} times psi's weight: they overlap (give the blocks of "
            "one group, each state in one of them, as spinflux.blocks lists them)"
        )
    if not kept:
        raise ValueError("psi has no part in any of the blocks")
    weights = np.array([w for _, _, w in kept])
    return Decomposition(
        blocks=tuple(b for b, _, _ in kept),
        states=tuple(p for _, p, _ in kept),
        weights=weights,
        outside=max(0.0, 1.0 - math.fsum(weights)),
        sector=sector,
    )


def _check_block(block: object, n: int, sector: Sector | None, seen: set[Sector]) -> None:
    if not isinstance(block, Sector):
        raise TypeError(f"blocks must hold spinflux.Sector blocks, not {type(block).__name__}")
    if block.num_qubits != n:
        raise ValueError(f"{block!r} is on {block.num_qubits} qubits, psi on {n}")
    if sector is not None and block.ones != sector.ones:
        raise ValueError(
            f"{block!r} is not in psi's {sector!r}: a block there has ones={sector.ones}"
            " (for other blocks give psi in the full space, sector.embed(psi))"
        )
    if block in seen:
        raise ValueError(f"{block!r} is given twice")
    seen.add(block)


def _recombine(split: Decomposition, parts: list[Any]) -> np.ndarray:
    """sum_b embed_b(parts[b]) in psi's space."""
    dimension = 2**split.num_qubits if split.sector is None else split.sector.dimension
    total = np.zeros(dimension, dtype=np.complex128)
    for block, part in zip(split.blocks, parts):
        if split.sector is None or not block.symmetric:
            # A plain U(1) block in the full space, or any block there.
            embedded = block.embed(part)
            if split.sector is not None:
                embedded = split.sector.project(embedded)
        else:
            embedded = block.embed(part, into=split.sector)
        total += embedded
    return total


def refusal(save: object, resume: object, save_states: object, sector: object) -> str | None:
    """Why evolve cannot take a Decomposition with these arguments, or None."""
    if sector is not None:
        return (
            "sector= is for a state of one space; a Decomposition carries its blocks "
            "(and psi's space)"
        )
    if save is not None or resume is not False or save_states != "last":
        return (
            "a Decomposition's run cannot be saved: a run file holds the states of one space "
            "(save= each block's run with sector=, or evolve psi in its own space)"
        )
    return None


# The stepper of H in one space: (space) -> (advance, chain).
Stepper = Callable[[Space], tuple[Advance, Chain]]


def evolve_blocks(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    split: Decomposition,
    times: np.ndarray,
    state_only: bool,
    *,
    stepper: Stepper,
    num_threads: int,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None,
    progress: bool,
    entropies: Mapping[str, Iterable[int]] | None,
    listener: Listener | None,
) -> np.ndarray | Evolution:
    """evolve of a Decomposition (the method, rtol, threads and times checked by the
    caller): every block stepped through the times by the stepper of H in it, measured and
    recombined at each time; the listener (when given) hears each time as from evolve."""
    n = split.num_qubits
    if hamiltonian.num_qubits != n:
        raise ValueError(
            f"the Hamiltonian acts on {hamiltonian.num_qubits} qubits, the Decomposition's "
            f"blocks on {n}"
        )
    named = check_observables(observables, n)
    cuts = check_entropies(entropies, n)
    check_distinct_names(named, cuts)
    spaces = [Space(block) for block in split.blocks]
    steppers = [stepper(space) for space in spaces]
    per_block, whole = _sort_observables(named, split, spaces)
    psi_space = Space(split.sector)

    # One scale for every block, an exact power of two, as the record loop scales a state.
    e = scale_exponent(max(largest_part(s, num_threads) for s in split.states))
    units = [times_two_to(s, -e) for s in split.states]
    norm2 = math.fsum(_inner(u, u, num_threads).real for u in units)
    count = len(times)
    overlaps = np.empty(count, dtype=np.complex128)
    values = np.empty((len(named), count), dtype=np.complex128)
    entropy = np.empty((len(cuts), count), dtype=np.float64)
    bar = ProgressBar(count * len(units)) if progress else None
    current = list(units)
    try:
        if listener is not None:
            listener.started()
        for k in range(count):
            for b, (advance, chain) in enumerate(steppers):
                report: Report | None = None if bar is None else bar.within(k * len(units) + b)
                current[b] = chain(advance, current[b], k, report)
            overlaps[k] = _sum(_inner(u, c, num_threads) for u, c in zip(units, current)) / norm2
            together = _recombine(split, current) if whole or cuts else None
            for i, name in enumerate(named):
                if name in per_block:
                    values[i, k] = _summed(per_block[name], current, num_threads) / norm2
                else:
                    assert together is not None
                    values[i, k] = _measured(whole[name], together, num_threads) / norm2
            for j, qubits in enumerate(cuts.values()):
                assert together is not None
                entropy[j, k] = entropy_of(together, qubits, n, 1.0, psi_space, num_threads)
            if listener is not None:
                listener.time_done(k, 0, overlaps[k], values[:, k], entropy[:, k])
        if bar is not None:
            bar.finish()
    finally:
        if bar is not None:
            bar.close()
    final = times_two_to(_recombine(split, current), e)
    if state_only:
        return final
    return Evolution(
        times=times,
        state=final,
        overlaps=overlaps,
        observables={
            name: values[i].real.copy() if op.is_hermitian() else values[i]
            for i, (name, op) in enumerate(named.items())
        },
        entropies={name: entropy[j] for j, name in enumerate(cuts)},
        sector=split.sector,
    )


def _sum(parts: Iterable[complex]) -> complex:
    """A sum over blocks, each part summed exactly once rounded."""
    listed = list(parts)
    return complex(math.fsum(p.real for p in listed), math.fsum(p.imag for p in listed))


def _inner(a: np.ndarray, b: np.ndarray, num_threads: int) -> complex:
    # The core's inner product: the same value for every thread count.
    return complex(_spinflux._inner(a, b, num_threads))


def _sort_observables(
    named: dict[str, Hamiltonian], split: Decomposition, spaces: list[Space]
) -> tuple[dict[str, list[Any]], dict[str, Any]]:
    """The observables every block holds (their operators, block by block), and the others
    with what measures them on the state put back together in psi's space (or, for one
    that changes psi's number of ones, in the full space)."""
    per_block: dict[str, list[Any]] = {}
    whole: dict[str, Any] = {}
    for name, op in named.items():
        what = f"the observable {name!r}"
        try:
            per_block[name] = [space.operator(op, what) for space in spaces]
        except ValueError:
            # Some block's group (or number of ones) does not conserve it.
            whole[name] = _whole_measure(op, what, split.sector)
    return per_block, whole


def _whole_measure(op: Hamiltonian, what: str, sector: Sector | None) -> Any:
    if sector is None:
        return op._core_hamiltonian()
    try:
        return sector._operator(op, what)
    except ValueError:
        return (sector, op._core_hamiltonian())


def _summed(ops: list[Any], states: list[np.ndarray], num_threads: int) -> complex:
    """sum_b <s_b|O_b|s_b>."""
    return _sum(
        _inner(s, _spinflux._apply(op, s, num_threads), num_threads) for op, s in zip(ops, states)
    )


def _measured(measure: Any, state: np.ndarray, num_threads: int) -> complex:
    """<state|O|state> in psi's space (or the full space it embeds into)."""
    if isinstance(measure, tuple):
        sector, core = measure
        return complex(_spinflux._expectation(core, sector.embed(state), num_threads))
    if isinstance(measure, _spinflux._Hamiltonian):
        return complex(_spinflux._expectation(measure, state, num_threads))
    product = _spinflux._apply(measure, state, num_threads)
    return _inner(state, product, num_threads)
