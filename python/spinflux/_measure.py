"""Measurements on states: expectation values and entanglement entropies."""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from spinflux import _schmidt
from spinflux._checks import as_state, check_nonzero, real_number
from spinflux._hamiltonian import Hamiltonian
from spinflux._operators import SiteOperator
from spinflux._sector import FULL_SPACE, Sector, Space
from spinflux._states import unit_scaled

__all__ = ["entanglement_entropy"]


def entanglement_entropy(
    psi: Any, subsystem: Iterable[int], *, renyi: float = 1, sector: Sector | None = None
) -> float:
    """The entanglement entropy of the qubits ``subsystem`` with the rest, in nats.

    From the Schmidt probabilities p_i of psi (the squared singular values of
    psi reshaped to subsystem x rest, normalised to sum 1): the von Neumann
    entropy -sum_i p_i ln p_i for ``renyi=1``, the Renyi entropy
    ln(sum_i p_i**renyi) / (1 - renyi) otherwise (``renyi=math.inf`` gives
    -ln max_i p_i). No matrix larger than psi is formed.

    Parameters
    ----------
    psi : array_like
        A state of 2**n amplitudes, n >= 1, or of ``sector.dimension``
        amplitudes with ``sector``; need not be normalised.
    subsystem : iterable of int
        Distinct qubit indices in [0, n), in any order; qubit k is letter k of
        a Pauli label (qubit 0 the most significant bit). The empty set and all
        qubits give 0.
    renyi : float, default 1
        The order alpha > 0 (``math.inf`` allowed).
    sector : Sector, optional
        The :class:`Sector` psi lives in. Its reduced state is block diagonal
        by the subsystem's number of ones, so the Schmidt values come from one
        SVD per block, without the full-space vector.

    Returns
    -------
    float

    Raises
    ------
    TypeError
        psi does not hold numbers, ``subsystem`` is not a sequence of ints, or
        ``renyi`` is not a real number.
    ValueError
        psi is not a vector of 2**n amplitudes, is zero or has a non-finite
        amplitude; a qubit is out of range or named twice; ``renyi`` is not
        positive.

    Examples
    --------
    >>> import numpy as np
    >>> import spinflux
    >>> bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
    >>> bool(np.isclose(spinflux.entanglement_entropy(bell, [0]), np.log(2)))
    True
    >>> spinflux.entanglement_entropy(spinflux.product_state("0+"), [0])
    0.0
    """
    if sector is not None:
        space = Space(sector)
        state = sector._sector_state(psi)
        check_nonzero(state)
        qubits = check_subsystem(subsystem, sector.num_qubits)
        return entropy_of(state, qubits, sector.num_qubits, _check_renyi(renyi), space)
    array = np.asarray(psi)
    if array.ndim != 1 or array.shape[0] < 2 or array.shape[0] & (array.shape[0] - 1):
        if array.dtype.kind not in "biufc":
            raise TypeError(f"psi must hold numbers, but its dtype is {array.dtype}")
        raise ValueError(
            f"psi must be a vector of 2**n amplitudes with n >= 1, but it has shape {array.shape}"
        )
    num_qubits = array.shape[0].bit_length() - 1
    state = as_state(array)
    check_nonzero(state)
    qubits = check_subsystem(subsystem, num_qubits)
    alpha = _check_renyi(renyi)
    return entropy_of(state, qubits, num_qubits, alpha)


def check_subsystem(subsystem: object, num_qubits: int, name: str = "subsystem") -> tuple[int, ...]:
    """The qubits of subsystem, sorted, or a clear error."""
    if isinstance(subsystem, (str, bytes, numbers.Number)) or not isinstance(
        subsystem, (Iterable, np.ndarray)
    ):
        raise TypeError(
            f"{name} must be a sequence of qubit indices, not {type(subsystem).__name__}: "
            f"{subsystem!r}"
        )
    qubits = list(subsystem)
    for q in qubits:
        if isinstance(q, (bool, np.bool_)) or not isinstance(q, numbers.Integral):
            raise TypeError(f"{name} holds {q!r}, not a qubit index (an int)")
        if not 0 <= int(q) < num_qubits:
            raise ValueError(f"{name} holds qubit {q!r}, outside 0..{num_qubits - 1}")
    if len(set(qubits)) != len(qubits):
        raise ValueError(f"{name} names a qubit twice: {qubits!r}")
    return tuple(sorted(int(q) for q in qubits))


def check_entropies(entropies: object, num_qubits: int) -> dict[str, tuple[int, ...]]:
    """``{name: qubits}`` with every subsystem checked."""
    if entropies is None:
        return {}
    if not isinstance(entropies, Mapping):
        raise TypeError(
            f"entropies must be a mapping {{name: qubits}}, not {type(entropies).__name__}"
        )
    checked = {}
    for name, qubits in entropies.items():
        if not isinstance(name, str):
            raise TypeError(f"entropy names must be str, got {name!r}")
        checked[name] = check_subsystem(qubits, num_qubits, f"entropy {name!r}")
    return checked


def _check_renyi(renyi: object) -> float:
    alpha = real_number(renyi, "renyi")
    if not alpha > 0.0:
        raise ValueError(f"renyi must be positive, got {renyi!r}")
    return alpha


def entropy_of(
    state: np.ndarray,
    qubits: tuple[int, ...],
    num_qubits: int,
    alpha: float,
    space: Space = FULL_SPACE,
    threads: int | None = None,
) -> float:
    """The entropy of a checked state and subsystem (see entanglement_entropy); threads:
    the core's, for a sector's blocks (None: the default)."""
    if not qubits or len(qubits) == num_qubits:
        return 0.0
    # The probabilities are normalised, so the state's scale goes first.
    unit, _ = unit_scaled(state)
    # Orders below 1 weigh the smallest Schmidt values most: those need the SVD.
    small_squares = alpha < 1.0
    if space.sector is not None:
        p = space.sector._schmidt_probabilities(unit, qubits, small_squares, threads)
    else:
        rest = [q for q in range(num_qubits) if q not in qubits]
        # Axis k of the tensor is qubit k; a leading block of qubits needs no copy.
        tensor = unit.reshape((2,) * num_qubits).transpose([*qubits, *rest])
        matrix = tensor.reshape(1 << len(qubits), 1 << len(rest))
        p = _schmidt.probabilities(matrix, small_squares)
    return entropy_of_probabilities(p, alpha)


def entropy_of_probabilities(p: np.ndarray, alpha: float) -> float:
    """The entropy of order alpha (1: von Neumann) of the squared Schmidt values p, which
    need not be normalised; values at or below 0 (rounding in an eigensolver) count as 0."""
    p = p[p > 0.0]
    p = p / math.fsum(p)
    if alpha == 1.0:
        return float(-np.sum(p * np.log(p))) + 0.0  # no -0.0 for a product state
    if math.isinf(alpha):
        return float(-np.log(np.max(p)))
    return renyi_of(p, alpha)


def renyi_of(p: np.ndarray, alpha: float) -> float:
    """ln(sum p**alpha) / (1 - alpha) for probabilities p summing to 1, alpha != 1.

    Near alpha = 1 both logarithm and denominator go to 0: with d = alpha - 1,
    sum p**alpha = 1 + sum p expm1(d ln p), and the log1p of that keeps every
    digit, so the value runs smoothly into -sum p ln p. Where that sum falls
    below 1/2, far from alpha = 1, the plain logarithm is the accurate one; the
    largest p is factored out of it first, since p**alpha underflows to 0 at
    large orders (0.5**1100 does) while (p / max p)**alpha keeps a term of 1.
    """
    d = alpha - 1.0
    logp = np.log(p)
    # At orders near the largest double the exponents overflow to -inf, whose
    # exponential is the exact 0 wanted.
    with np.errstate(over="ignore"):
        excess = float(np.sum(p * np.expm1(d * logp)))
        if excess > -0.5:
            return -math.log1p(excess) / d + 0.0
        top = float(np.max(logp))
        rest = math.log(float(np.sum(np.exp(alpha * (logp - top)))))
    # alpha / (1 - alpha) rather than alpha * top / (1 - alpha): the product
    # overflows for orders near the largest double.
    return alpha / -d * top + rest / -d + 0.0


def check_observables(
    observables: Mapping[str, Hamiltonian | SiteOperator] | None, num_qubits: int
) -> dict[str, Hamiltonian]:
    """``{name: O}`` with every O a Hamiltonian on num_qubits qubits; a sum of site
    operators (``X(k)`` and the like) is taken on the Hamiltonian's num_qubits qubits."""
    if observables is None:
        return {}
    if not isinstance(observables, Mapping):
        raise TypeError(
            f"observables must be a mapping {{name: Hamiltonian}}, not {type(observables).__name__}"
        )
    checked: dict[str, Hamiltonian] = {}
    for name, op in observables.items():
        if not isinstance(name, str):
            raise TypeError(f"observable names must be str, got {name!r}")
        if isinstance(op, SiteOperator):
            try:
                op = op.to_hamiltonian(num_qubits)
            except ValueError as err:
                raise ValueError(f"observable {name!r}: {err}") from None
        if not isinstance(op, Hamiltonian):
            raise TypeError(
                f"observable {name!r} must be a spinflux.Hamiltonian, not {type(op).__name__}"
            )
        if op.num_qubits != num_qubits:
            raise ValueError(
                f"observable {name!r} acts on {op.num_qubits} qubits, "
                f"the Hamiltonian on {num_qubits}"
            )
        checked[name] = op
    return checked
