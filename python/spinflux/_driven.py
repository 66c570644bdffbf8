"""Time-dependent Hamiltonians H(t) = sum_k c_k(t) H_k and their fourth-order stepper.

Each step of length h from t uses the commutator-free Magnus scheme of order four

    psi(t + h) = exp(-i h (a2 H(t1) + a1 H(t2))) exp(-i h (a1 H(t1) + a2 H(t2))) psi(t),

with t1, t2 = t + (1/2 -+ sqrt(3)/6) h the Gauss-Legendre nodes and
a1, a2 = 1/4 +- sqrt(3)/6. Both exponentials are sums of the same Pauli words
with weights combined from the coefficients, so each is one call of an
ordinary propagator. The scheme needs no Hermiticity: complex coefficients
(a non-Hermitian H(t)) run under the Taylor propagator.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from typing import Any, Union

import numpy as np

import _spinflux
from spinflux._checks import check_complex, check_real, plan_step, real_number
from spinflux._hamiltonian import Hamiltonian
from spinflux._progress import Report, share

__all__ = ["TimeDependentHamiltonian"]

Coefficient = Union[complex, Callable[[float], complex]]
# The propagators that need a Hermitian H (real coefficients).
_HERMITIAN_METHODS = ("chebyshev", "krylov")
# (core Hamiltonian, state, theta, rtol, threads[, progress callback]) -> new state.
Propagate = Callable[..., np.ndarray]
# (state at times[k-1], k, progress callback or None) -> state at times[k].
Advance = Callable[[np.ndarray, int, Union[Report, None]], np.ndarray]

_ROOT3_6 = math.sqrt(3.0) / 6.0
# Gauss-Legendre nodes on [0, 1].
_NODES = np.array([0.5 - _ROOT3_6, 0.5 + _ROOT3_6])
# Row e: the weights of H(t1) and H(t2) in exponential e, in the order they act.
_WEIGHTS = np.array([[0.25 + _ROOT3_6, 0.25 - _ROOT3_6], [0.25 - _ROOT3_6, 0.25 + _ROOT3_6]])


class TimeDependentHamiltonian:
    """H(t) = sum_k c_k(t) H_k, each c_k a number or a function of t returning one.

    Coefficients are real for a Hermitian H(t); complex ones are allowed under
    ``method="taylor"`` (``"auto"`` picks it when a coefficient is complex)
    and refused by the Hermitian methods.

    ``spinflux.evolve(Ht, psi, times, max_step=...)`` integrates the
    Schrodinger equation i d psi/dt = H(t) psi from t = 0 with the
    fourth-order commutator-free Magnus scheme: two exponentials per step, at
    the Gauss-Legendre nodes. Its error falls as ``max_step**4`` (halving
    max_step cuts it about 16 times), while ``rtol`` bounds the error of each
    of the two exponentials per step.

    Parameters
    ----------
    parts : iterable of (Hamiltonian, complex or callable) pairs
        The ``(H_k, c_k)`` pairs, on the same number of qubits. A callable
        c_k takes t (a float) and returns a number; every coefficient at every
        node is evaluated, and checked, before any state is evolved.

    Raises
    ------
    TypeError
        ``parts`` is not a sequence of pairs, a part does not start with a
        :class:`Hamiltonian`, or a constant coefficient is not a number.
    ValueError
        No parts, parts on different numbers of qubits, or a constant
        coefficient that is not finite.

    See Also
    --------
    evolve

    Examples
    --------
    >>> from spinflux import Hamiltonian, TimeDependentHamiltonian
    >>> H0 = Hamiltonian([("ZZ", -1.0)])
    >>> H1 = Hamiltonian([("XI", -1.0), ("IX", -1.0)])
    >>> Ht = TimeDependentHamiltonian([(H0, 1.0), (H1, lambda t: 2.0 - t)])
    >>> Ht.coefficients(0.5)
    (1.0, 1.5)
    >>> print(Ht.at(0.5))
    -1.0*ZZ - 1.5*XI - 1.5*IX
    """

    __slots__ = ("_num_qubits", "_parts")

    def __init__(self, parts: Iterable[tuple[Hamiltonian, Coefficient]]) -> None:
        """Builds H(t) from ``(H_k, c_k)`` pairs."""
        if isinstance(parts, (Hamiltonian, str, bytes)) or not isinstance(parts, Iterable):
            raise TypeError(
                "TimeDependentHamiltonian takes a sequence of (Hamiltonian, coefficient) pairs, "
                f"not {type(parts).__name__}"
            )
        checked: list[tuple[Hamiltonian, Coefficient]] = []
        for k, item in enumerate(parts):
            if not (isinstance(item, tuple) and len(item) == 2):
                raise TypeError(f"part {k} must be a (Hamiltonian, coefficient) pair, got {item!r}")
            op, coeff = item
            if not isinstance(op, Hamiltonian):
                raise TypeError(f"part {k} must start with a spinflux.Hamiltonian, not {op!r}")
            if not callable(coeff):
                coeff = _check_value(coeff, k, None)
            checked.append((op, coeff))
        if not checked:
            raise ValueError("a TimeDependentHamiltonian needs at least one part")
        n = checked[0][0].num_qubits
        for k, (op, _) in enumerate(checked):
            if op.num_qubits != n:
                raise ValueError(
                    f"all parts need the same number of qubits: part {k} acts on "
                    f"{op.num_qubits}, part 0 on {n}"
                )
        self._parts: tuple[tuple[Hamiltonian, Coefficient], ...] = tuple(checked)
        self._num_qubits = n

    @property
    def num_qubits(self) -> int:
        """int: The number of qubits n; states have 2**n amplitudes."""
        return self._num_qubits

    @property
    def dimension(self) -> int:
        """int: 2**num_qubits, the length of a state vector."""
        return 1 << self._num_qubits

    @property
    def parts(self) -> tuple[tuple[Hamiltonian, Coefficient], ...]:
        """tuple of (Hamiltonian, complex or callable): The ``(H_k, c_k)`` pairs, in order."""
        return self._parts

    def __len__(self) -> int:
        return len(self._parts)

    def __repr__(self) -> str:
        inner = ", ".join(f"({op!r}, {c!r})" for op, c in self._parts)
        return f"TimeDependentHamiltonian([{inner}])"

    def coefficients(self, t: float) -> tuple[complex, ...]:
        """The coefficients (c_0(t), c_1(t), ...) at one time.

        Parameters
        ----------
        t : float
            The time.

        Returns
        -------
        tuple of float or complex
            Floats, and complex numbers where a value is not real.

        Raises
        ------
        TypeError
            ``t`` is not a real number, or a coefficient function returns no
            number.
        ValueError
            ``t`` or a coefficient is not finite.
        """
        time = check_real(t, "t")
        return tuple(_evaluate(c, k, time) for k, (_, c) in enumerate(self._parts))

    def at(self, t: float) -> Hamiltonian:
        """H(t) at one time, as an ordinary Hamiltonian.

        Parameters
        ----------
        t : float
            The time.

        Returns
        -------
        Hamiltonian
            The parts' terms, each scaled by its coefficient at t, in order.

        Raises
        ------
        TypeError, ValueError
            As for :meth:`coefficients`.
        """
        weights = self.coefficients(t)
        return Hamiltonian(
            [(label, w * c) for (op, _), w in zip(self._parts, weights) for label, c in op]
        )

    def is_hermitian(self) -> bool:
        """Whether H(t) is Hermitian at every t, as far as is known before evolving.

        That is, every part is Hermitian and every constant coefficient is real. A
        coefficient function's values are seen when evolving; a complex one there
        makes H(t) non-Hermitian.

        Returns
        -------
        bool
        """
        return all(
            op.is_hermitian() and (callable(c) or isinstance(c, float)) for op, c in self._parts
        )


def _check_value(value: object, k: int, t: float | None) -> complex:
    """A coefficient's value: a float when it is real, else a complex number."""
    where = f"part {k}'s coefficient" + ("" if t is None else f" at t = {t!r}")
    number = check_complex(value, where)
    return number.real if number.imag == 0.0 else number


def _evaluate(coeff: Coefficient, k: int, t: float) -> complex:
    return _check_value(coeff(t) if callable(coeff) else coeff, k, t)


def check_max_step(max_step: object) -> float:
    if max_step is None:
        raise TypeError("evolving a TimeDependentHamiltonian needs max_step, the longest step")
    longest = real_number(max_step, "max_step")
    if not (math.isfinite(longest) and longest > 0.0):
        raise ValueError(f"max_step must be positive and finite, got {max_step!r}")
    return longest


class _Combiner:
    """Core Hamiltonians sum_k w_k H_k over the distinct Pauli operators of the parts."""

    def __init__(self, parts: Iterable[Hamiltonian]) -> None:
        operators = list(parts)
        terms = [(k, label, c) for k, op in enumerate(operators) for label, c in op]
        # The core's grouping numbers the distinct operators in order of first appearance.
        numbers = _spinflux._operator_numbers([_spinflux._PauliWord(c, s) for _, s, c in terms])
        self._labels = [""] * (max(numbers) + 1)
        # Row l, column k: the coefficient of operator l in part k.
        self._matrix = np.zeros((len(self._labels), len(operators)), dtype=np.complex128)
        for (k, label, c), row in zip(terms, numbers):
            self._labels[row] = label
            self._matrix[row, k] += c

    def __call__(self, weights: np.ndarray) -> _spinflux._Hamiltonian:
        """sum_k weights[k] H_k; ValueError naming the label and the parts where a
        combined coefficient is not finite (an overflow, or inf - inf)."""
        # Real and imaginary parts apart: a complex product would turn one
        # infinite part into nan + nan j (finite parts times 0 stay 0).
        mr, mi = self._matrix.real, self._matrix.imag
        wr, wi = np.real(weights), np.imag(weights)
        coeffs = np.empty(len(self._labels), dtype=np.complex128)
        with np.errstate(over="ignore", invalid="ignore"):
            coeffs.real = mr @ wr - mi @ wi
            coeffs.imag = mr @ wi + mi @ wr
        bad = np.flatnonzero(~np.isfinite(coeffs))
        if bad.size:
            row = int(bad[0])
            parts = " + ".join(
                f"part {k} ({_number(self._matrix[row, k])} * {_number(weights[k])})"
                for k in np.flatnonzero(self._matrix[row])
            )
            raise ValueError(
                f"the coefficient of {self._labels[row]!r}, {parts}, is {_number(coeffs[row])}"
            )
        words = [
            _spinflux._PauliWord(complex(c), label)
            for label, c in zip(self._labels, coeffs)
            if c != 0.0
        ]
        # The core needs one word; an all-zero sum is the zero operator on the identity.
        return _spinflux._Hamiltonian(words or [_spinflux._PauliWord(0j, self._labels[0])])


def _number(c: complex) -> str:
    return repr(float(c.real)) if c.imag == 0.0 else repr(complex(c))


def _complex_where_needed(
    values: list[list[tuple[complex, ...]]], nodes: np.ndarray, method: str
) -> np.ndarray:
    """The coefficients at the nodes as float64, or complex128 when one is complex
    (refused by the Hermitian methods)."""
    if all(isinstance(c, float) for pair in values for row in pair for c in row):
        return np.array(values, dtype=np.float64)
    if method in _HERMITIAN_METHODS:
        for j, pair in enumerate(values):
            for i, row in enumerate(pair):
                for k, c in enumerate(row):
                    if isinstance(c, complex):
                        raise ValueError(
                            f"method={method!r} needs real coefficients (a Hermitian H(t)), but "
                            f"part {k}'s coefficient at t = {float(nodes[j, i])!r} is {c!r}: "
                            "use method='taylor'"
                        )
    return np.array(values, dtype=np.complex128)


def driven_stepper(
    hamiltonian: TimeDependentHamiltonian,
    times: np.ndarray,
    max_step: Any,
    method: str,
    propagators: Callable[[str], Propagate],
    rtol: float,
    num_threads: int,
    step_plan: Callable[..., Any] = _spinflux._step_plan,
) -> Advance:
    """The map (state at times[k-1], k) -> state at times[k], with times[-1] = 0.

    Every coefficient at every node is evaluated and checked here, and every
    exponential planned with the propagator's own checks, so that a bad
    coefficient function or step fails before any state is evolved. method
    may be "auto": Chebyshev when every part is Hermitian and every value
    real, Taylor otherwise; propagators gives the propagator of a method.
    The propagator and step_plan take the combined core Hamiltonians (a
    sector's restrict them first).
    """
    longest = check_max_step(max_step)
    combine = _Combiner(op for op, _ in hamiltonian.parts)
    starts = np.concatenate(([0.0], times[:-1]))
    steps: list[tuple[float, float, np.ndarray]] = []
    for start, stop in zip(starts, times):
        span = float(stop - start)
        with np.errstate(over="ignore"):
            ratio = abs(span) / longest
        if not math.isfinite(ratio):
            raise ValueError(f"max_step {max_step!r} is too small for a step of {span!r}")
        count = math.ceil(ratio)
        h = span / count if count else 0.0
        nodes = start + (np.arange(count)[:, None] + _NODES[None, :]) * h
        values = [[hamiltonian.coefficients(float(t)) for t in pair] for pair in nodes]
        steps.append((float(start), h, _complex_where_needed(values, nodes, method)))
    if method == "auto":
        real = all(values.dtype == np.float64 for _, _, values in steps)
        method = "chebyshev" if real and hamiltonian.is_hermitian() else "taylor"
    propagate = propagators(method)

    plans: list[tuple[float, list[_spinflux._Hamiltonian]]] = []
    for start, h, values in steps:
        # weights[j, e, k]: the weight of part k in exponential e of step j.
        weights = np.einsum("ei,jik->jek", _WEIGHTS, values.reshape(-1, 2, len(hamiltonian)))
        exponentials = []
        for j, w in enumerate(weights.reshape(-1, len(hamiltonian))):
            try:
                exponentials.append(combine(w))
            except ValueError as err:
                first, second = (start + (j // 2 + _NODES) * h).tolist()
                raise ValueError(
                    f"H(t) cannot be combined for the step from t = {float(start)!r} "
                    f"(at its nodes t = {first!r} and {second!r}): {err}"
                ) from None
        for core in exponentials:
            try:
                plan_step(core, h, rtol, method, num_threads, step_plan)
            except ValueError as err:
                raise ValueError(
                    f"method={method!r} cannot take a step of {h!r} from t = {start!r}: {err}"
                ) from None
        plans.append((h, exponentials))

    def advance(state: np.ndarray, k: int, report: Report | None) -> np.ndarray:
        # The products of all the step's exponentials count as one step: the
        # core's callback reports each exponential's share in turn.
        h, exponentials = plans[k]
        count = len(exponentials)
        for e, core in enumerate(exponentials):
            if report is None:
                state = propagate(core, state, h, rtol, num_threads)
            else:
                state = propagate(core, state, h, rtol, num_threads, share(report, e, count))
        return state

    return advance
