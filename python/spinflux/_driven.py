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

import hashlib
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
        moduli = np.abs(self._matrix)
        residual = [set(label) != {"I"} for label in self._labels]
        # Per part: the sum of |coefficient| over its merged terms, and over
        # its non-identity ones.
        self.lcu = moduli.sum(axis=0)
        self.residual_lcu = moduli[residual].sum(axis=0)
        self.residual_terms = int(np.count_nonzero(residual))
        # Real weights keep exactly real coefficients real: every sum is Hermitian.
        self.exactly_real = not np.any(self._matrix[residual].imag)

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


class DrivenAdvance:
    """The driven stepper's map (state at times[k-1], k, report) -> state at times[k], with
    the SHA-256 of every coefficient value its steps use: the same digest means the same
    H(t) wherever the steps look at it, which is what a saved run is resumed against."""

    __slots__ = ("_advance", "coefficients_sha256")

    def __init__(self, advance: Advance, coefficients_sha256: str) -> None:
        self._advance = advance
        self.coefficients_sha256 = coefficients_sha256

    def __call__(self, state: np.ndarray, k: int, report: Report | None) -> np.ndarray:
        return self._advance(state, k, report)


def coefficients_digest(advance: Advance) -> str:
    """The digest of the coefficients a driven stepper uses; "" for a constant H's."""
    return advance.coefficients_sha256 if isinstance(advance, DrivenAdvance) else ""


def _values_digest(steps: list[tuple[float, float, np.ndarray]]) -> str:
    """SHA-256 of the coefficients at every node of every step, interval by interval (each
    with its step count and type, so that no two grids of values give the same bytes)."""
    digest = hashlib.sha256()
    for _, _, values in steps:
        digest.update(np.array([len(values)], dtype="<i8").tobytes())
        kind = np.dtype("<c16" if np.iscomplexobj(values) else "<f8")
        digest.update(kind.str.encode())
        digest.update(np.ascontiguousarray(values, dtype=kind).tobytes())
    return digest.hexdigest()


def driven_stepper(
    hamiltonian: TimeDependentHamiltonian,
    times: np.ndarray,
    max_step: Any,
    method: str,
    propagators: Callable[[str], Propagate],
    rtol: float,
    num_threads: int,
    step_plan: Callable[..., Any] = _spinflux._step_plan,
) -> DrivenAdvance:
    """The map (state at times[k-1], k) -> state at times[k], with times[-1] = 0.

    Every coefficient at every node is evaluated and checked here, and every
    exponential's refusals are checked, so that a bad coefficient function or
    step fails before any state is evolved. The exponentials themselves are
    combined and planned when they run: the refusals are checked once, for a
    norm above every exponential's (from the parts' norms at each step's
    weights), and only where that fails is each exponential combined and
    planned with the propagator's own checks, to find the one refused. method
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
    coefficients_sha256 = _values_digest(steps)
    if method == "auto":
        real = all(values.dtype == np.float64 for _, _, values in steps)
        method = "chebyshev" if real and hamiltonian.is_hermitian() else "taylor"
    propagate = propagators(method)

    # Per step: its start, its length and weights[e, k], part k's weight in exponential e.
    planned = [
        (
            start,
            h,
            np.einsum("ei,jik->jek", _WEIGHTS, values.reshape(-1, 2, len(hamiltonian))).reshape(
                -1, len(hamiltonian)
            ),
        )
        for start, h, values in steps
    ]
    if not _admits_all(hamiltonian, combine, planned, method, rtol, num_threads):
        _check_each(combine, planned, method, rtol, num_threads, step_plan)
    bounds = None
    if method == "chebyshev" and combine.exactly_real and step_plan is _spinflux._step_plan:
        bounds = _part_bounds(hamiltonian, num_threads)

    def advance(state: np.ndarray, k: int, report: Report | None) -> np.ndarray:
        # The products of all the step's exponentials count as one step: the
        # core's callback reports each exponential's share in turn.
        _, h, weights = planned[k]
        count = len(weights)
        for e, w in enumerate(weights):
            core = combine(w)
            if bounds is not None:
                core._assume_spectral_bounds(*_enclosure(w, *bounds))
            if report is None:
                state = propagate(core, state, h, rtol, num_threads)
            else:
                state = propagate(core, state, h, rtol, num_threads, share(report, e, count))
        return state

    return DrivenAdvance(advance, coefficients_sha256)


_U = 2.0**-53


def _enclosure(weights: np.ndarray, lo: np.ndarray, hi: np.ndarray) -> tuple[float, float]:
    """An interval enclosing the spectrum of sum_k w_k R_k for Hermitian R_k in [lo_k, hi_k].

    Weyl's inequalities give sum_k w_k [lo_k, hi_k], each interval taken with
    the sign of w_k; the ends are widened by a bound of their rounding errors
    (K products and K - 1 sums, the combined coefficients' own rounding, and
    products that underflow).
    """
    ends_lo = np.where(weights >= 0.0, weights * lo, weights * hi)
    ends_hi = np.where(weights >= 0.0, weights * hi, weights * lo)
    size = float(np.sum(np.abs(weights) * np.maximum(np.abs(lo), np.abs(hi))))
    count = len(weights)
    slack = 2.0 * (count + 1) * _U * size * (1.0 + 4.0 * _U) + count * 2.0**-1070
    return float(np.sum(ends_lo)) - slack, float(np.sum(ends_hi)) + slack


def _part_bounds(
    hamiltonian: TimeDependentHamiltonian, num_threads: int
) -> tuple[np.ndarray, np.ndarray]:
    """(lo_k, hi_k): bounds of each part's residual spectrum, one pass over the rows each."""
    cores = [op._core_hamiltonian() for op, _ in hamiltonian.parts]
    pairs = [_spinflux._spectral_bounds(core, num_threads) for core in cores]
    return np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs])


def _admits_all(
    hamiltonian: TimeDependentHamiltonian,
    combine: _Combiner,
    planned: list[tuple[float, float, np.ndarray]],
    method: str,
    rtol: float,
    num_threads: int,
) -> bool:
    """Whether every exponential combines and is planned: one of a larger norm is.

    The plans refuse by the norm bound |h| sum|coeff| (the Chebyshev plan also
    by |h| times its bounds' half width, which the norm bound exceeds; all by
    an rtol below a floor that grows with it), and a larger norm never plans in
    fewer products; a sector's plan has the same limits. sum_k |w_k|
    sum|coeff_k| bounds every sum's norm, the margin covers its rounding, and
    one word of that norm on the full space, spectrum [-norm, norm], stands
    for them all. False where the parts cannot vouch for every exponential: a
    combined coefficient may not be finite (the same bound with the identity
    terms), a sum may not be Hermitian for the Hermitian methods (their
    weights are real: parts with complex coefficients), or that word is
    refused.
    """
    if method in _HERMITIAN_METHODS and not combine.exactly_real:
        return False
    margin = 1.0 + 1e-8 + 8.0 * (len(combine.lcu) + combine.residual_terms + 2) * _U
    largest = full = 0.0
    with np.errstate(over="ignore", invalid="ignore"):
        for _, h, weights in planned:
            if len(weights):
                moduli = np.abs(weights)
                full = max(full, float(np.max(moduli @ combine.lcu)))
                largest = max(largest, abs(h) * float(np.max(moduli @ combine.residual_lcu)))
        norm = largest * margin
        if not (math.isfinite(norm) and full * margin < 0.5 * np.finfo(np.float64).max):
            return False
    word = "Z" + "I" * (hamiltonian.num_qubits - 1)
    worst = _spinflux._Hamiltonian([_spinflux._PauliWord(complex(norm), word)])
    worst._assume_spectral_bounds(-norm, norm)
    try:
        plan_step(worst, 1.0, rtol, method, num_threads)
    except ValueError:
        return False
    return True


def _check_each(
    combine: _Combiner,
    planned: list[tuple[float, float, np.ndarray]],
    method: str,
    rtol: float,
    num_threads: int,
    step_plan: Callable[..., Any],
) -> None:
    """Combines and plans every exponential in turn; raises for the first refused
    (a step's combinations before its plans)."""
    for start, h, weights in planned:
        exponentials = []
        for j, w in enumerate(weights):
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
