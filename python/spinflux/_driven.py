"""Time-dependent Hamiltonians H(t) = sum_k c_k(t) H_k and their fourth-order stepper.

Each step of length h from t uses the commutator-free Magnus scheme of order four

    psi(t + h) = exp(-i h (a2 H(t1) + a1 H(t2))) exp(-i h (a1 H(t1) + a2 H(t2))) psi(t),

with t1, t2 = t + (1/2 -+ sqrt(3)/6) h the Gauss-Legendre nodes and
a1, a2 = 1/4 +- sqrt(3)/6. Both exponentials are sums of the same Pauli words
with real weights, so each is one call of an ordinary propagator.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from typing import Any, Union

import numpy as np

import _spinflux
from spinflux._checks import check_real, real_number
from spinflux._hamiltonian import Hamiltonian
from spinflux._progress import Report, share

__all__ = ["TimeDependentHamiltonian"]

Coefficient = Union[float, Callable[[float], float]]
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
    """H(t) = sum_k c_k(t) H_k, each c_k a real number or a function of t returning one.

    >>> H0 = Hamiltonian([("ZZ", -1.0)])
    >>> H1 = Hamiltonian([("XI", -1.0), ("IX", -1.0)])
    >>> Ht = TimeDependentHamiltonian([(H0, 1.0), (H1, lambda t: 2.0 - t)])
    >>> Ht.coefficients(0.5)
    (1.0, 1.5)

    ``spinflux.evolve(Ht, psi, times, max_step=...)`` integrates the
    Schrodinger equation i d psi/dt = H(t) psi from t = 0 with the fourth-order
    commutator-free Magnus scheme: its error falls as max_step**4 (halving
    max_step cuts it about 16 times), while ``rtol`` bounds the error of each of
    the two exponentials per step.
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
        """Number of qubits n; states have 2**n amplitudes."""
        return self._num_qubits

    @property
    def dimension(self) -> int:
        """2**num_qubits, the length of a state vector."""
        return 1 << self._num_qubits

    @property
    def parts(self) -> tuple[tuple[Hamiltonian, Coefficient], ...]:
        """The ``(H_k, c_k)`` pairs, in order."""
        return self._parts

    def __len__(self) -> int:
        return len(self._parts)

    def __repr__(self) -> str:
        inner = ", ".join(f"({op!r}, {c!r})" for op, c in self._parts)
        return f"TimeDependentHamiltonian([{inner}])"

    def coefficients(self, t: float) -> tuple[float, ...]:
        """(c_0(t), c_1(t), ...) as floats; raises if a function returns no real number."""
        time = check_real(t, "t")
        return tuple(_evaluate(c, k, time) for k, (_, c) in enumerate(self._parts))

    def at(self, t: float) -> Hamiltonian:
        """H(t) as an ordinary Hamiltonian (the parts' terms, scaled, in order)."""
        weights = self.coefficients(t)
        return Hamiltonian(
            [(label, w * c) for (op, _), w in zip(self._parts, weights) for label, c in op]
        )

    def is_hermitian(self) -> bool:
        """Whether H(t) is Hermitian at every t: every part is (the coefficients are real)."""
        return all(op.is_hermitian() for op, _ in self._parts)


def _check_value(value: object, k: int, t: float | None) -> float:
    where = f"part {k}'s coefficient" + ("" if t is None else f" at t = {t!r}")
    number = real_number(value, where)
    if not math.isfinite(number):
        raise ValueError(f"{where} is not finite: {value!r}")
    return number


def _evaluate(coeff: Coefficient, k: int, t: float) -> float:
    return _check_value(coeff(t) if callable(coeff) else coeff, k, t)


def check_max_step(max_step: object) -> float:
    if max_step is None:
        raise TypeError("evolving a TimeDependentHamiltonian needs max_step, the longest step")
    longest = real_number(max_step, "max_step")
    if not (math.isfinite(longest) and longest > 0.0):
        raise ValueError(f"max_step must be positive and finite, got {max_step!r}")
    return longest


class _Combiner:
    """Core Hamiltonians sum_k w_k H_k over the union of the parts' labels."""

    def __init__(self, parts: Iterable[Hamiltonian]) -> None:
        operators = list(parts)
        index: dict[str, int] = {}
        for op in operators:
            for label, _ in op:
                index.setdefault(label, len(index))
        # Row l, column k: the coefficient of label l in part k.
        self._matrix = np.zeros((len(index), len(operators)), dtype=np.complex128)
        for k, op in enumerate(operators):
            for label, c in op:
                self._matrix[index[label], k] += c
        self._labels = list(index)
        residual = self._matrix[[set(label) != {"I"} for label in self._labels]]
        # Per part: the sum of |coefficient| over its merged non-identity terms.
        self.residual_lcu = np.abs(residual).sum(axis=0)
        self.residual_terms = len(residual)
        # Real weights keep exactly real coefficients real: every sum is Hermitian.
        self.exactly_real = not np.any(residual.imag)

    def __call__(self, weights: np.ndarray) -> _spinflux._Hamiltonian:
        # An overflowing weight gives an infinite coefficient, which the step plan refuses.
        with np.errstate(over="ignore", invalid="ignore"):
            coeffs = self._matrix @ weights
        words = [
            _spinflux._PauliWord(complex(c), label)
            for label, c in zip(self._labels, coeffs)
            if c != 0.0
        ]
        # The core needs one word; an all-zero sum is the zero operator on the identity.
        return _spinflux._Hamiltonian(words or [_spinflux._PauliWord(0j, self._labels[0])])


_U = 2.0**-53


def _enclosure(weights: np.ndarray, lo: np.ndarray, hi: np.ndarray) -> tuple[float, float]:
    """An interval enclosing the spectrum of sum_k w_k R_k for Hermitian R_k in [lo_k, hi_k].

    Weyl's inequalities give sum_k w_k [lo_k, hi_k], each interval taken with
    the sign of w_k; the ends are widened by a bound of their rounding errors
    (K products and K - 1 sums, and products that underflow).
    """
    ends_lo = np.where(weights >= 0.0, weights * lo, weights * hi)
    ends_hi = np.where(weights >= 0.0, weights * hi, weights * lo)
    size = float(np.sum(np.abs(weights) * np.maximum(np.abs(lo), np.abs(hi))))
    count = len(weights)
    slack = 2.0 * (count + 1) * _U * size * (1.0 + 4.0 * _U) + count * 2.0**-1070
    return float(np.sum(ends_lo)) - slack, float(np.sum(ends_hi)) + slack


def driven_stepper(
    hamiltonian: TimeDependentHamiltonian,
    times: np.ndarray,
    max_step: Any,
    method: str,
    propagate: Propagate,
    rtol: float,
    num_threads: int,
) -> Advance:
    """The map (state at times[k-1], k) -> state at times[k], with times[-1] = 0.

    Every coefficient at every node is evaluated and checked here, and every
    exponential's refusals are checked, so that a bad coefficient function or
    step fails before any state is evolved. The exponentials themselves are
    built when they run: the refusals are checked once, for a norm above every
    exponential's (the parts' norms at each step's weights), and only where
    that fails is each exponential built and planned to find the one refused.
    """
    longest = check_max_step(max_step)
    combine = _Combiner(op for op, _ in hamiltonian.parts)
    starts = np.concatenate(([0.0], times[:-1]))
    # Per step: its length and weights[e, k], part k's weight in exponential e.
    steps: list[tuple[float, np.ndarray]] = []
    for start, stop in zip(starts, times):
        span = float(stop - start)
        with np.errstate(over="ignore"):
            ratio = abs(span) / longest
        if not math.isfinite(ratio):
            raise ValueError(f"max_step {max_step!r} is too small for a step of {span!r}")
        count = math.ceil(ratio)
        h = span / count if count else 0.0
        nodes = start + (np.arange(count)[:, None] + _NODES[None, :]) * h
        values = np.array(
            [[hamiltonian.coefficients(float(t)) for t in pair] for pair in nodes],
            dtype=np.float64,
        ).reshape(count, 2, len(hamiltonian))
        # weights[j, e, k]: the weight of part k in exponential e of step j.
        weights = np.einsum("ei,jik->jek", _WEIGHTS, values).reshape(-1, len(hamiltonian))
        steps.append((h, weights))
    if not _admits_all(hamiltonian, combine, steps, method, rtol, num_threads):
        _check_each(combine, starts, steps, method, rtol, num_threads)
    bounds = _part_bounds(hamiltonian, num_threads) if method == "chebyshev" else None

    def advance(state: np.ndarray, k: int, report: Report | None) -> np.ndarray:
        # The products of all the step's exponentials count as one step: the
        # core's callback reports each exponential's share in turn.
        h, weights = steps[k]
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

    return advance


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
    steps: list[tuple[float, np.ndarray]],
    method: str,
    rtol: float,
    num_threads: int,
) -> bool:
    """Whether the propagator plans every exponential: it plans one of a larger norm.

    The plans refuse by the norm bound |h| sum|coeff| (and the Chebyshev plan
    by |h| times its bounds' half width, which the norm bound exceeds), and a
    larger norm never plans in fewer products. sum_k |w_k| sum|coeff_k| bounds
    every sum's norm; the margin covers its rounding. The Chebyshev and Krylov
    propagators also need each sum Hermitian, which real weights keep for
    exactly real parts. False sends the caller to plan each exponential.
    """
    if method != "taylor" and not combine.exactly_real:
        return False
    largest = 0.0
    with np.errstate(over="ignore", invalid="ignore"):
        for h, weights in steps:
            if len(weights):
                largest = max(
                    largest, abs(h) * float(np.max(np.abs(weights) @ combine.residual_lcu))
                )
        norm = largest * (1.0 + 1e-8 + 8.0 * (combine.residual_terms + 2) * _U)
    if not math.isfinite(norm):
        return False
    n = hamiltonian.num_qubits
    # One word of that norm: its spectrum is [-norm, norm].
    worst = _spinflux._Hamiltonian([_spinflux._PauliWord(complex(norm), "Z" + "I" * (n - 1))])
    worst._assume_spectral_bounds(-norm, norm)
    try:
        _spinflux._step_plan(worst, 1.0, rtol, method, num_threads)
    except ValueError:
        return False
    return True


def _check_each(
    combine: _Combiner,
    starts: np.ndarray,
    steps: list[tuple[float, np.ndarray]],
    method: str,
    rtol: float,
    num_threads: int,
) -> None:
    """Plans every exponential in turn; raises for the first the propagator refuses."""
    for start, (h, weights) in zip(starts, steps):
        for w in weights:
            try:
                _spinflux._step_plan(combine(w), h, rtol, method, num_threads)
            except ValueError as err:
                raise ValueError(
                    f"method={method!r} cannot take a step of {h!r} from t = {float(start)!r}: "
                    f"{err}"
                ) from None
