"""Imaginary time, thermal averages by typicality, spectral functions by the kernel
polynomial method: the Chebyshev engine beyond real time."""

from __future__ import annotations

import math
import numbers
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Union, cast

import numpy as np

import _spinflux
from spinflux._checks import as_state, check_floor, check_nonzero, check_rtol, resolve_threads
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_observables
from spinflux._progress import ProgressBar
from spinflux._sector import Sector, Space
from spinflux._states import expectation_values, inner, normalized, times_two_to, unit_scaled

__all__ = [
    "ImaginaryEvolution",
    "Spectrum",
    "ThermalAverages",
    "density_of_states",
    "evolve_imaginary",
    "spectral_function",
    "thermal",
]

Grid = Union[int, Sequence[float], np.ndarray]

_KERNELS = ("jackson", "none")

# ln of the largest float: the bound on ln |exp(-tau H) psi| that normalize=False may reach.
_LOG_MAX = math.log(sys.float_info.max)


@dataclass(frozen=True)
class RankParts:
    """The states of a call split over MPI ranks (spinflux.mpi): ``share(H)`` is this
    rank's share of H, an operator whose parts combine every sum into the whole state's,
    and ``part`` this rank's amplitudes of a vector of the whole space (a random state is
    drawn whole, as one process draws it, and cut)."""

    share: Callable[[Hamiltonian], Any]
    part: slice


@dataclass(frozen=True, eq=False)
class ImaginaryEvolution:
    """What :func:`evolve_imaginary` returns; row k of every array belongs to ``taus[k]``.

    Attributes
    ----------
    taus : numpy.ndarray
        The requested imaginary times, as float64.
    state : numpy.ndarray
        The state at the last tau: exp(-tau H) psi normalised, or as it is with
        ``normalize=False``.
    log_norms : numpy.ndarray
        ``ln(|exp(-tau H) psi| / |psi|)`` at each tau: ratios of partition
        functions are exp(2 * log_norms).
    energies : numpy.ndarray
        <H> in the state at each tau (float64 for a Hermitian H).
    observables : dict of str to numpy.ndarray
        Name -> <O> in the state at each tau; float64 for a Hermitian O, else
        complex128.
    products : int
        The products of H with a state that the imaginary-time series made.
    """

    #: The requested imaginary times, as float64.
    taus: np.ndarray
    #: The state at the last tau: exp(-tau H) psi normalised, or as it is with ``normalize=False``.
    state: np.ndarray
    #: ``ln(|exp(-tau H) psi| / |psi|)``: ratios of partition functions, exp(2 * log_norms).
    log_norms: np.ndarray
    #: <H> in the state at each tau (float64 for a Hermitian H).
    energies: np.ndarray
    #: Name -> <O> in the state at each tau; float64 for a Hermitian O, else complex128.
    observables: dict[str, np.ndarray] = field(default_factory=dict)
    #: Products of H with a state made by the imaginary-time series.
    products: int = 0

    def __getitem__(self, name: str) -> np.ndarray:
        """The values of the observable ``name``.

        Parameters
        ----------
        name : str
            A key of ``observables``.

        Returns
        -------
        numpy.ndarray

        Raises
        ------
        KeyError
            If no observable has this name.
        """
        return self.observables[name]


@dataclass(frozen=True, eq=False)
class ThermalAverages:
    """What :func:`thermal` returns: estimates at each beta and their jackknife error bars.

    Every array has one value per beta, in the order of ``betas``; the errors
    are NaN with one sample.

    Attributes
    ----------
    betas : numpy.ndarray
        The inverse temperatures, as given (float64).
    energy, energy_error : numpy.ndarray
        <H>_beta and its error bar.
    specific_heat, specific_heat_error : numpy.ndarray
        beta**2 (<H**2>_beta - <H>_beta**2) and its error bar.
    log_partition, log_partition_error : numpy.ndarray
        ln Z(beta), Z = trace exp(-beta H) (ln 2**n at beta = 0), and its
        error bar; the trace is over the sector for a call with ``sector=``
        (ln sector.dimension at beta = 0).
    observables, observable_errors : dict of str to numpy.ndarray
        Name -> <O>_beta (float64 for a Hermitian O, else complex128) and its
        error bar.
    samples : int
        The number of random states averaged over.
    """

    #: The inverse temperatures, as given (float64).
    betas: np.ndarray
    #: <H>_beta.
    energy: np.ndarray
    energy_error: np.ndarray
    #: beta**2 (<H**2>_beta - <H>_beta**2).
    specific_heat: np.ndarray
    specific_heat_error: np.ndarray
    #: ln Z(beta), Z = trace exp(-beta H) (over the sector with ``sector=``); ln 2**n at beta = 0.
    log_partition: np.ndarray
    log_partition_error: np.ndarray
    #: Name -> <O>_beta; float64 for a Hermitian O, else complex128.
    observables: dict[str, np.ndarray] = field(default_factory=dict)
    observable_errors: dict[str, np.ndarray] = field(default_factory=dict)
    #: Random states averaged over.
    samples: int = 0

    def __getitem__(self, name: str) -> np.ndarray:
        """The values of the observable ``name``.

        Parameters
        ----------
        name : str
            A key of ``observables``.

        Returns
        -------
        numpy.ndarray

        Raises
        ------
        KeyError
            If no observable has this name.
        """
        return self.observables[name]


@dataclass(frozen=True, eq=False)
class Spectrum:
    """A spectral function or a density of states from Chebyshev moments.

    The moments belong to the rescaled operator: mu_k = <v0|T_k(X)|v0>, with
    X = (H - center) / half_width in the units of ``omegas`` (for a spectral
    function, H - E_psi), so that
    ``values = (g_0 mu_0 + 2 sum_k g_k mu_k T_k(x)) / (pi sqrt(1 - x**2) half_width)``
    at x = (omega - center) / half_width, g_k the kernel's damping factors.

    Attributes
    ----------
    omegas : numpy.ndarray
        The grid, ascending for a grid of Chebyshev points.
    values : numpy.ndarray
        The function on the grid (0 outside the interval that holds the
        spectrum).
    moments : numpy.ndarray
        mu_0, mu_1, ... undamped, for resumming with another kernel.
    center, half_width : float
        The interval of X, in the units of ``omegas``.
    kernel : str
        The kernel the values were damped with.
    """

    #: The grid, ascending for a grid of Chebyshev points.
    omegas: np.ndarray
    #: The function on the grid (0 outside the interval that holds the spectrum).
    values: np.ndarray
    #: mu_0, mu_1, ... undamped, for resumming with another kernel.
    moments: np.ndarray
    center: float
    half_width: float
    #: The kernel the values were damped with.
    kernel: str = "jackson"


# -- imaginary time --------------------------------------------------------------------


def evolve_imaginary(
    hamiltonian: Hamiltonian,
    psi: Any,
    taus: float | Sequence[float] | np.ndarray,
    *,
    rtol: float = 1e-8,
    threads: int | None = None,
    normalize: bool = True,
    observables: Mapping[str, Hamiltonian] | None = None,
    sector: Sector | None = None,
    progress: bool = False,
) -> ImaginaryEvolution:
    """Evolves psi in imaginary time: exp(-tau H) psi at each tau.

    A Chebyshev series in the scaled modified Bessel functions e^(-z) I_k(z),
    z = tau times the spectral half-width, whose number of terms grows like
    sqrt(z). The state is normalised after every substep and its log-norm
    kept, so nothing overflows and ``log_norms`` gives partition-function
    ratios; for large tau the state approaches the ground state of H (within
    psi's symmetry sector; with ``sector=`` the ground state of that sector).

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, Hermitian up to its identity part. For another H,
        ``spinflux.evolve(-1j * H, psi, tau, method="taylor")`` computes
        exp(-tau H) psi, its accuracy relative to the norm of psi.
    psi : array_like
        The state at tau = 0, 2**n amplitudes (``sector.dimension`` with a
        sector); need not be normalised.
    taus : float or sequence of float
        One imaginary time or an increasing sequence, all >= 0. The state is
        carried from 0 to ``taus[0]``, then from one tau to the next.
    rtol : float, default 1e-8
        Relative accuracy of each step from one tau to the next, relative to
        the norm of its result (not of psi), 0 < rtol < 1. Where the spectral
        bound lies far below the ground energy, the steps are cut so that this
        holds. As for :func:`spinflux.evolve`, an rtol below the rounding floor
        of a step, about 1.2e-15 * max(1, step * sum|coeff|), is refused.
    threads : int or None, default None
        OpenMP threads, as for :func:`spinflux.evolve`.
    normalize : bool, default True
        Return the state normalised, or exp(-tau H) psi itself, which may
        underflow for large tau (``log_norms`` does not). A call whose
        exp(-tau H) psi could overflow, by the bound of the spectrum from
        below, is refused before any work.
    observables : mapping of str to Hamiltonian, optional
        ``{name: O}``; adds <O> at every tau to the result.
    sector : Sector, optional
        A :class:`Sector` that H maps into itself, as for
        :func:`spinflux.evolve`: psi, the state returned and the products are
        in the sector, and H or an observable that would move amplitude out of
        it is refused before any work, naming a word that does.
    progress : bool, default False
        Show a progress bar (needs tqdm).

    Returns
    -------
    ImaginaryEvolution

    Raises
    ------
    TypeError
        An argument of the wrong type.
    ValueError
        A bad value: a non-Hermitian H, taus negative, decreasing or not
        finite, rtol outside (0, 1) or below the rounding floor, psi of the
        wrong length, zero or not finite, H or an observable that leaves the
        sector, ``normalize=False`` where the result could overflow; raised
        before any computation.
    ImportError
        ``progress=True`` without tqdm installed.

    See Also
    --------
    thermal : Thermal averages from imaginary-time sweeps of random states.

    Examples
    --------
    >>> import numpy as np
    >>> import spinflux
    >>> H = spinflux.ising_chain(6, h=1.0, periodic=True)
    >>> run = spinflux.evolve_imaginary(H, spinflux.product_state("+" * 6), [0.0, 20.0])
    >>> bool(np.isclose(run.energies[-1], np.linalg.eigvalsh(H.to_matrix())[0]))
    True

    The lowest state with one 1 (one magnon), in the 6 amplitudes of its sector:

    >>> S = spinflux.Sector(6, ones=1)
    >>> xxz = spinflux.xxz_chain(6, periodic=True)
    >>> magnon = spinflux.evolve_imaginary(xxz, S.product_state("010000"), 30.0, sector=S)
    >>> block = xxz.to_matrix()[np.ix_(S.states, S.states)]
    >>> bool(np.isclose(magnon.energies[-1], np.linalg.eigvalsh(block)[0]))
    True
    """
    return imaginary_run(
        hamiltonian, psi, taus, rtol=rtol, threads=threads, normalize=normalize,
        observables=observables, space=Space(sector), progress=progress,
    )


def imaginary_run(
    hamiltonian: Hamiltonian,
    psi: Any,
    taus: float | Sequence[float] | np.ndarray,
    *,
    rtol: float,
    threads: int | None,
    normalize: bool,
    observables: Mapping[str, Hamiltonian] | None,
    space: Space,
    progress: bool,
    ranks: RankParts | None = None,
) -> ImaginaryEvolution:
    """evolve_imaginary in space, or (with ranks) on this rank's part of psi, which
    spinflux.mpi has checked to be non-zero on the whole."""
    if not isinstance(hamiltonian, Hamiltonian):
        raise TypeError(
            f"evolve_imaginary needs a spinflux.Hamiltonian, not {type(hamiltonian).__name__}"
        )
    tol = check_rtol(rtol)
    num_threads = resolve_threads(threads)
    times = _check_taus(taus, "taus")
    state = as_state(psi)
    operator = space.operator if ranks is None else lambda h, what="": ranks.share(h)
    core = operator(hamiltonian)
    whole = None if ranks is None else core  # what combines the sums over the ranks
    space.length_check(core, len(state))
    if ranks is None:
        check_nonzero(state)
    named = check_observables(observables, hamiltonian.num_qubits)
    if not isinstance(normalize, (bool, np.bool_)):
        raise TypeError(f"normalize must be True or False, not {normalize!r}")
    cores = [operator(op, f"the observable {name!r}") for name, op in named.items()]
    steps = np.diff(times, prepend=0.0)
    bottom = _plan_steps(core, times, steps, tol, num_threads, "tau")
    log_psi = 0.0
    if not normalize:
        log_psi = _log_length(state, whole)
        _check_unnormalised(float(times[-1]), hamiltonian.identity_coeff.real + bottom, log_psi)
    bar = ProgressBar(len(steps)) if progress else None

    log_norms = np.zeros(len(times))
    energies = np.empty(len(times), dtype=np.complex128)
    values = np.empty((len(cores), len(times)), dtype=np.complex128)
    current, psi_norm = normalized(state, op=whole)
    rate, log_norm, products = math.inf, 0.0, 0
    try:
        for k, dt in enumerate(steps.tolist()):
            if dt > 0.0:
                report = None if bar is None else bar.within(k)
                current, step_log, rate, made = _spinflux._evolve_imaginary(
                    core, current, dt, tol, rate, num_threads, report
                )
                log_norm += step_log
                products += made
            log_norms[k] = log_norm
            energies[k], *values[:, k] = expectation_values(
                current, [core, *cores], num_threads, _spinflux._apply, whole
            )
        if bar is not None:
            bar.finish()
    finally:
        if bar is not None:
            bar.close()
    final = current if normalize else _unnormalised(current, psi_norm, log_psi, log_norm)
    if final is state:
        final = final.copy()
    return ImaginaryEvolution(
        taus=times,
        state=final,
        log_norms=log_norms,
        energies=energies.real.copy() if hamiltonian.is_hermitian() else energies,
        observables={
            name: values[i].real.copy() if op.is_hermitian() else values[i]
            for i, (name, op) in enumerate(named.items())
        },
        products=products,
    )


def _check_taus(taus: object, name: str) -> np.ndarray:
    """Imaginary times or inverse temperatures: finite and not negative, as float64."""
    if isinstance(taus, (str, bytes, bool, np.bool_)) or not isinstance(
        taus, (numbers.Real, Sequence, np.ndarray)
    ):
        raise TypeError(
            f"{name} must be a real number or a sequence of them, not {type(taus).__name__}"
        )
    array = np.asarray(taus)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, but it has dtype {array.dtype}")
    if array.ndim > 1:
        raise ValueError(
            f"{name} must be a number or a 1-d sequence, but it has shape {array.shape}"
        )
    times = np.atleast_1d(array).astype(np.float64)
    if times.size == 0:
        raise ValueError(f"{name} is an empty sequence: give at least one value")
    bad = np.flatnonzero(~(np.isfinite(times) & (times >= 0.0)))
    if bad.size:
        raise ValueError(
            f"{name} must be finite and not negative, "
            f"but {name}[{bad[0]}] is {float(times[bad[0]])!r}"
        )
    return times


def _log_length(state: np.ndarray, whole: Any = None) -> float:
    """ln |state| for a non-zero state, whether or not |state| itself is a float; whole:
    the operator whose parts combine the sums, for a state split over ranks."""
    unit, e = unit_scaled(state, op=whole)
    return 0.5 * math.log(inner(unit, unit, op=whole).real) + e * math.log(2.0)


def _check_unnormalised(tau: float, bottom: float, log_psi: float) -> None:
    """Refuses normalize=False where exp(-tau H) psi could overflow: its norm is at most
    |psi| exp(-tau bottom), bottom a bound below the spectrum of H. The margin covers the
    rounding of the log-norm the steps add up."""
    bound = log_psi - tau * bottom
    if bound > _LOG_MAX - 1e-6 * max(1.0, abs(tau * bottom)):
        raise ValueError(
            f"normalize=False cannot return exp(-tau H) psi at tau = {tau!r}: its norm may "
            f"reach |psi| exp(-tau E) = exp({bound:.6g}), E = {bottom:.6g} the bound below "
            f"the spectrum of H, and a float ends at exp({_LOG_MAX:.6g}); with "
            "normalize=True (the default) the state comes normalised and log_norms holds "
            "ln(|exp(-tau H) psi| / |psi|)"
        )


def _unnormalised(
    current: np.ndarray, psi_norm: float, log_psi: float, log_norm: float
) -> np.ndarray:
    """current |psi| exp(log_norm); psi_norm = |psi| (inf or 0 where that is no float),
    log_psi = ln |psi|. By a power of two where |psi| or exp(log_norm) alone would leave
    the range of floats."""
    if 0.0 < psi_norm < math.inf and abs(log_norm) < 700.0:
        scaled: np.ndarray = current * (psi_norm * math.exp(log_norm))
        return scaled
    log_scale = log_psi + log_norm
    e = round(log_scale / math.log(2.0))
    return times_two_to(current * math.exp(log_scale - e * math.log(2.0)), e)


def _plan_steps(
    core: Any,
    times: np.ndarray,
    steps: np.ndarray,
    rtol: float,
    num_threads: int,
    name: str,
) -> float:
    """Plans every step with the core's checks before the first one runs; an rtol below a
    step's rounding floor is refused as in real time. Returns the bottom of the core's
    interval of the spectrum of the residual part (0 when no step has one)."""
    if (steps < 0.0).any():
        k = int(np.flatnonzero(steps < 0.0)[0])
        raise ValueError(
            f"{name}s must increase: {name}[{k}] = {times[k]!r} comes after "
            f"{name}[{k - 1}] = {times[k - 1]!r}, and imaginary time cannot run back"
        )
    _, first = np.unique(steps, return_index=True)
    bottom = 0.0
    for k in sorted(first.tolist()):
        try:
            plan = _spinflux._imaginary_plan(core, float(steps[k]), rtol, num_threads)
            check_floor(rtol, plan)
        except ValueError as err:
            start = 0.0 if k == 0 else float(times[k - 1])
            raise ValueError(
                f"cannot step from {name} = {start!r} to {name} = {float(times[k])!r}: {err}"
            ) from None
        center, half = cast(float, plan["center"]), cast(float, plan["half_width"])
        if half > 0.0:
            bottom = center - half
    return bottom


# -- thermal averages ----------------------------------------------------------------------


def thermal(
    hamiltonian: Hamiltonian,
    betas: float | Sequence[float] | np.ndarray,
    observables: Mapping[str, Hamiltonian] | None = None,
    *,
    samples: int = 10,
    seed: int | None = None,
    rtol: float = 1e-8,
    threads: int | None = None,
    sector: Sector | None = None,
) -> ThermalAverages:
    """Thermal averages at inverse temperatures beta by quantum typicality.

    For random states r (complex Gaussian amplitudes),
    <A>_beta ~ sum_r <r|e^(-beta H/2) A e^(-beta H/2)|r> / sum_r <r|e^(-beta H)|r>,
    from one imaginary-time sweep per sample over the betas (the state
    e^(-beta H/2) r at each beta in increasing order). The energy, the
    specific heat beta**2 (<H**2> - <H>**2) and ln Z come with every sweep;
    the error bars are jackknife estimates over the samples. The statistical
    error falls like 1 / sqrt(samples * Z(beta) / Z_max), so it is small for
    many qubits and grows towards low temperatures. The same seed gives the
    same bits for every thread count.

    With ``sector=`` every average is over the states of that sector only,
    Z = trace over the sector of e^(-beta H) (the canonical ensemble of a
    fixed magnetisation): the random states are drawn in the sector, and
    their number of amplitudes sets the error instead of 2**n.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, Hermitian.
    betas : float or sequence of float
        One inverse temperature or a sequence, all >= 0, in any order.
    observables : mapping of str to Hamiltonian, optional
        ``{name: A}`` on the same qubits.
    samples : int, default 10
        Random states, at least 1 (2 or more for error bars).
    seed : int, optional
        For NumPy's default generator; None draws fresh entropy.
    rtol : float, default 1e-8
        Accuracy of each imaginary-time step (see :func:`evolve_imaginary`).
    threads : int or None, default None
        OpenMP threads, as for :func:`spinflux.evolve`.
    sector : Sector, optional
        A :class:`Sector` that H and every observable map into itself, as for
        :func:`spinflux.evolve`; one that would move amplitude out of it is
        refused before any work, naming a word that does. ``log_partition``
        is then ln of the trace over the sector (``ln sector.dimension`` at
        beta = 0).

    Returns
    -------
    ThermalAverages
        In the order of ``betas``.

    Raises
    ------
    TypeError
        An argument of the wrong type.
    ValueError
        A bad value: a non-Hermitian H, a negative or non-finite beta, fewer
        than 1 sample, rtol outside (0, 1) or below the rounding floor of a
        step, observables on other qubits, H or an observable that leaves the
        sector; raised before any computation.

    Examples
    --------
    >>> import numpy as np
    >>> import spinflux
    >>> H = spinflux.ising_chain(6, h=1.0, periodic=True)
    >>> averages = spinflux.thermal(H, [0.0, 1.0], samples=4, seed=0)
    >>> bool(np.isclose(averages.log_partition[0], 6 * np.log(2)))
    True
    """
    return thermal_run(
        hamiltonian, betas, observables, samples=samples, seed=seed, rtol=rtol,
        threads=threads, space=Space(sector),
    )


def thermal_run(
    hamiltonian: Hamiltonian,
    betas: float | Sequence[float] | np.ndarray,
    observables: Mapping[str, Hamiltonian] | None,
    *,
    samples: int,
    seed: int | None,
    rtol: float,
    threads: int | None,
    space: Space,
    ranks: RankParts | None = None,
) -> ThermalAverages:
    """thermal in space, or (with ranks) with the samples split over the ranks."""
    _check_hermitian(hamiltonian, "thermal")
    times = _check_taus(betas, "betas")
    named = check_observables(observables, hamiltonian.num_qubits)
    count = check_count(samples, "samples")
    rng = np.random.default_rng(_check_seed(seed))
    tol = check_rtol(rtol)
    num_threads = resolve_threads(threads)
    operator = space.operator if ranks is None else lambda h, what="": ranks.share(h)
    core = operator(hamiltonian)
    whole = None if ranks is None else core  # what combines the sums over the ranks
    dim = space.dimension(hamiltonian.num_qubits)
    space.length_check(core, _part_length(dim, ranks))
    cores = [operator(op, f"the observable {name!r}") for name, op in named.items()]
    order = np.argsort(times, kind="stable")
    taus = times[order] / 2.0
    steps = np.diff(taus, prepend=0.0)
    _plan_steps(core, taus * 2.0, steps, tol, num_threads, "beta")

    shape = (count, len(taus))
    log_weight = np.empty(shape)  # ln |e^{-beta H / 2} r|^2
    energy = np.empty(shape)
    variance = np.empty(shape)  # |(H - <H>) phi|^2 in the normalised state phi
    values = np.empty((len(cores), *shape), dtype=np.complex128)
    start_norm2 = np.empty(count)
    for s in range(count):
        r = (rng.standard_normal(dim) + 1j * rng.standard_normal(dim)) * math.sqrt(0.5)
        if ranks is not None:
            r = r[ranks.part]
        start_norm2[s] = inner(r, r, op=whole).real
        current: np.ndarray = r / math.sqrt(start_norm2[s])
        rate, log_norm = math.inf, math.log(start_norm2[s]) / 2.0
        for k, dt in enumerate(steps.tolist()):
            if dt > 0.0:
                current, step_log, rate, _ = _spinflux._evolve_imaginary(
                    core, current, dt, tol, rate, num_threads
                )
                log_norm += step_log
            h_phi = _spinflux._apply(core, current, num_threads)
            e = inner(current, h_phi, op=whole).real
            h_phi -= e * current
            log_weight[s, k] = 2.0 * log_norm
            energy[s, k] = e
            variance[s, k] = inner(h_phi, h_phi, op=whole).real
            values[:, s, k] = expectation_values(
                current, cores, num_threads, _spinflux._apply, whole
            )

    betas_sorted = taus * 2.0

    def estimate(keep: np.ndarray) -> np.ndarray:
        """Rows: energy, specific heat, ln Z, then each observable (complex)."""
        lw = log_weight[keep]
        top = lw.max(axis=0)
        w = np.exp(lw - top)
        total = w.sum(axis=0)
        e_mean = (w * energy[keep]).sum(axis=0) / total
        spread = (w * (variance[keep] + (energy[keep] - e_mean) ** 2)).sum(axis=0) / total
        log_z = math.log(dim) + top + np.log(total) - math.log(start_norm2[keep].sum())
        obs = (w * values[:, keep]).sum(axis=1) / total
        return np.vstack([e_mean, betas_sorted**2 * spread, log_z, obs])

    full = estimate(np.arange(count))
    error = np.full(full.shape, np.nan)
    if count > 1:
        leave_one_out = np.stack([estimate(np.delete(np.arange(count), s)) for s in range(count)])
        spread = leave_one_out - leave_one_out.mean(axis=0)
        error = np.sqrt((count - 1) / count * (np.abs(spread) ** 2).sum(axis=0))
    back = np.empty_like(order)
    back[order] = np.arange(len(order))
    full, error = full[:, back], error[:, back]

    def obs_value(i: int, op: Hamiltonian) -> np.ndarray:
        row: np.ndarray = full[3 + i]
        return row.real.copy() if op.is_hermitian() else row.copy()

    return ThermalAverages(
        betas=times,
        energy=full[0].real.copy(),
        energy_error=error[0].copy(),
        specific_heat=full[1].real.copy(),
        specific_heat_error=error[1].copy(),
        log_partition=full[2].real.copy(),
        log_partition_error=error[2].copy(),
        observables={name: obs_value(i, op) for i, (name, op) in enumerate(named.items())},
        observable_errors={name: error[3 + i].copy() for i, name in enumerate(named)},
        samples=count,
    )


# -- spectral functions ----------------------------------------------------------------------


def spectral_function(
    hamiltonian: Hamiltonian,
    psi: Any,
    a: Hamiltonian,
    omegas: Grid,
    *,
    moments: int = 512,
    kernel: str = "jackson",
    threads: int | None = None,
    sector: Sector | None = None,
    progress: bool = False,
) -> Spectrum:
    """A spectral function S(omega) by the kernel polynomial method.

    ``S(omega) = <psi|A^dagger delta(omega - (H - E_psi)) A|psi> / <psi|psi>``
    with E_psi = <H> in psi. The moments ``mu_k = <v0|T_k(X)|v0>`` of
    ``v0 = A psi / |psi|`` come from the Chebyshev recurrence, two per
    product of H with a state (about ``moments / 2`` products); the series
    is damped by the kernel, which broadens each delta peak to a width of
    about pi * half_width / moments, and summed on the grid. For psi the ground
    state (from ``eigsh``) and A an operator such as S^z_q, this is the
    dynamical structure factor S(q, omega), zero below omega = 0. Its
    integral over omega is <A^dagger A> exactly.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, Hermitian.
    psi : array_like
        The state, 2**n amplitudes (``sector.dimension`` with a sector); need
        not be normalised.
    a : Hamiltonian
        The operator A, on the same qubits (any; in the sector with a sector).
    omegas : int or sequence of float
        The frequencies, or an int N for the N Chebyshev points of the
        interval (summed by a fast cosine transform).
    moments : int, default 512
        The number of moments, at least 1.
    kernel : {"jackson", "none"}, default "jackson"
        ``"jackson"`` (positive) or ``"none"`` (the plain truncated series,
        with Gibbs oscillations).
    threads : int or None, default None
        OpenMP threads, as for :func:`spinflux.evolve`.
    sector : Sector, optional
        A :class:`Sector` that H and A map into itself (A = S^z_q does, S^+_q
        does not), as for :func:`spinflux.evolve`: psi and A psi are sector
        states, and H or A that would move amplitude out of the sector is
        refused before any work, naming a word that does. The spectrum is that
        of the full space for the embedded psi.
    progress : bool, default False
        Show a progress bar (needs tqdm).

    Returns
    -------
    Spectrum
        In omega, with the moments.

    Raises
    ------
    TypeError
        An argument of the wrong type.
    ValueError
        A bad value: a non-Hermitian H, A on other qubits, psi of the wrong
        length, zero or not finite, H or A that leaves the sector, fewer than
        1 moment, an unknown kernel, a bad grid; raised before any
        computation.
    ImportError
        ``progress=True`` without tqdm installed.

    See Also
    --------
    density_of_states
    """
    return spectral_run(
        hamiltonian, psi, a, omegas, moments=moments, kernel=kernel, threads=threads,
        space=Space(sector), progress=progress,
    )


def spectral_run(
    hamiltonian: Hamiltonian,
    psi: Any,
    a: Hamiltonian,
    omegas: Grid,
    *,
    moments: int,
    kernel: str,
    threads: int | None,
    space: Space,
    progress: bool,
    ranks: RankParts | None = None,
) -> Spectrum:
    """spectral_function in space, or (with ranks) on this rank's part of psi, which
    spinflux.mpi has checked to be non-zero on the whole."""
    _check_hermitian(hamiltonian, "spectral_function")
    num_threads = resolve_threads(threads)
    state = as_state(psi)
    operator = space.operator if ranks is None else lambda h, what="": ranks.share(h)
    core = operator(hamiltonian)
    whole = None if ranks is None else core  # what combines the sums over the ranks
    space.length_check(core, len(state))
    if ranks is None:
        check_nonzero(state)
    if not isinstance(a, Hamiltonian):
        raise TypeError(f"a must be a spinflux.Hamiltonian, not {type(a).__name__}")
    if a.num_qubits != hamiltonian.num_qubits:
        raise ValueError(
            f"a acts on {a.num_qubits} qubits, the Hamiltonian on {hamiltonian.num_qubits}"
        )
    a_core = operator(a, "a")
    grid = _check_grid(omegas)
    count = check_count(moments, "moments")
    damping = _check_kernel(kernel)
    bar = ProgressBar(1) if progress else None
    try:
        energy = expectation_values(state, [core], num_threads, _spinflux._apply, whole)[0].real
        v0 = _spinflux._apply(a_core, normalized(state, op=whole)[0], num_threads)
        mu, center, half = _spinflux._kpm_moments(
            core, v0, count, num_threads, None if bar is None else bar.within(0)
        )
        if bar is not None:
            bar.finish()
    finally:
        if bar is not None:
            bar.close()
    shift = hamiltonian.identity_coeff.real + center - energy
    return _spectrum(np.asarray(mu), shift, half, grid, damping)


def density_of_states(
    hamiltonian: Hamiltonian,
    omegas: Grid,
    *,
    moments: int = 512,
    samples: int = 10,
    seed: int | None = None,
    kernel: str = "jackson",
    threads: int | None = None,
    sector: Sector | None = None,
) -> Spectrum:
    """The density of states rho(E) = 2**-n sum_n delta(E - E_n), normalised to 1.

    The moments 2**-n trace T_k(X) are averaged over ``samples`` random-phase
    states (a stochastic trace, statistical error about
    2**(-n/2) / sqrt(samples)); then as :func:`spectral_function`, with
    ``omegas`` the energies E. With ``sector=``, the density of the
    sector's levels, sum over them of delta(E - E_n) / ``sector.dimension``,
    from random-phase states of the sector.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, Hermitian.
    omegas : int or sequence of float
        The energies, or an int N for the N Chebyshev points of the interval.
    moments : int, default 512
        The number of moments, at least 1.
    samples : int, default 10
        Random-phase states, at least 1.
    seed : int, optional
        For NumPy's default generator; None draws fresh entropy.
    kernel : {"jackson", "none"}, default "jackson"
        The damping, as for :func:`spectral_function`.
    threads : int or None, default None
        OpenMP threads, as for :func:`spinflux.evolve`.
    sector : Sector, optional
        A :class:`Sector` that H maps into itself, as for
        :func:`spinflux.evolve`; an H that would move amplitude out of it is
        refused before any work, naming a word that does.

    Returns
    -------
    Spectrum
        In E, with the moments.

    Raises
    ------
    TypeError
        An argument of the wrong type.
    ValueError
        A bad value: a non-Hermitian H, fewer than 1 moment or sample, an
        unknown kernel, a bad grid, an H that leaves the sector; raised before
        any computation.

    Examples
    --------
    >>> import numpy as np
    >>> import spinflux
    >>> H = spinflux.ising_chain(8, h=1.0, periodic=True)
    >>> rho = spinflux.density_of_states(H, 200, moments=64, samples=2, seed=0)
    >>> bool(abs(np.trapezoid(rho.values, rho.omegas) - 1) < 0.05)
    True
    """
    _check_hermitian(hamiltonian, "density_of_states")
    return density_run(
        hamiltonian, omegas, moments=moments, samples=samples, seed=seed, kernel=kernel,
        threads=threads, space=Space(sector),
    )


def density_run(
    hamiltonian: Hamiltonian,
    omegas: Grid,
    *,
    moments: int,
    samples: int,
    seed: int | None,
    kernel: str,
    threads: int | None,
    space: Space,
    ranks: RankParts | None = None,
) -> Spectrum:
    """density_of_states in space, or (with ranks) with the samples split over the ranks."""
    grid = _check_grid(omegas)
    count = check_count(moments, "moments")
    repeats = check_count(samples, "samples")
    rng = np.random.default_rng(_check_seed(seed))
    damping = _check_kernel(kernel)
    num_threads = resolve_threads(threads)
    core = space.operator(hamiltonian) if ranks is None else ranks.share(hamiltonian)
    dim = space.dimension(hamiltonian.num_qubits)
    space.length_check(core, _part_length(dim, ranks))
    total = np.zeros(count)
    center = half = 0.0
    for _ in range(repeats):
        r = np.exp(2j * np.pi * rng.random(dim))
        if ranks is not None:
            r = r[ranks.part]
        mu, center, half = _spinflux._kpm_moments(core, r, count, num_threads)
        total += np.asarray(mu)
    shift = hamiltonian.identity_coeff.real + center
    return _spectrum(total / (repeats * dim), shift, half, grid, damping)


def _part_length(dim: int, ranks: RankParts | None) -> int:
    """The amplitudes held here of a vector of dim."""
    return dim if ranks is None else len(range(dim)[ranks.part])


def _spectrum(
    mu: np.ndarray, center: float, half: float, grid: int | np.ndarray, kernel: str
) -> Spectrum:
    """The damped series on the grid (omega = center + half * x)."""
    g = _damping(len(mu), kernel)
    coeffs = mu * g
    coeffs[1:] *= 2.0
    if isinstance(grid, int):
        x = np.cos(np.pi * (np.arange(grid) + 0.5) / grid)
        series = _cosine_transform(coeffs, grid)
        x, series = x[::-1].copy(), series[::-1].copy()
        omegas = center + half * x
    else:
        omegas = grid
        x = (grid - center) / half
        series = _chebyshev_sum(coeffs, x)
    with np.errstate(divide="ignore", invalid="ignore"):
        values = np.where(np.abs(x) < 1.0, series / (np.pi * np.sqrt(1.0 - x**2) * half), 0.0)
    return Spectrum(
        omegas=omegas, values=values, moments=mu, center=center, half_width=half, kernel=kernel
    )


def _damping(count: int, kernel: str) -> np.ndarray:
    """The kernel's factors g_k: Jackson's, or 1 for the plain series."""
    if kernel == "none":
        return np.ones(count)
    k = np.arange(count)
    q = np.pi / (count + 1)
    g: np.ndarray = ((count - k + 1) * np.cos(q * k) + np.sin(q * k) / np.tan(q)) / (count + 1)
    return g


def _chebyshev_sum(coeffs: np.ndarray, x: np.ndarray) -> np.ndarray:
    """sum_k coeffs_k T_k(x) = sum_k coeffs_k cos(k arccos x) for |x| < 1 (0 elsewhere)."""
    out = np.zeros(len(x))
    inside = np.flatnonzero(np.abs(x) < 1.0)
    theta = np.arccos(x[inside])
    k = np.arange(len(coeffs))
    rows = max(1, 2**20 // len(coeffs))  # a few MiB of cosines at a time
    for b in range(0, len(inside), rows):
        out[inside[b : b + rows]] = np.cos(np.outer(theta[b : b + rows], k)) @ coeffs
    return out


def _cosine_transform(coeffs: np.ndarray, n: int) -> np.ndarray:
    """sum_k coeffs_k cos(pi k (j + 1/2) / n) for j < n, by one FFT of length 2n.

    Orders k >= 2n fold back onto k mod 2n with the sign (-1)**(k // 2n).
    """
    k = np.arange(len(coeffs))
    folded = np.zeros(2 * n)
    np.add.at(folded, k % (2 * n), np.where((k // (2 * n)) % 2 == 1, -coeffs, coeffs))
    twisted = folded * np.exp(1j * np.pi * np.arange(2 * n) / (2 * n))
    series: np.ndarray = (2 * n * np.fft.ifft(twisted)).real[:n]
    return series


# -- argument checks -------------------------------------------------------------------------


def _check_hermitian(hamiltonian: object, name: str) -> None:
    if not isinstance(hamiltonian, Hamiltonian):
        raise TypeError(f"{name} needs a spinflux.Hamiltonian, not {type(hamiltonian).__name__}")
    if not hamiltonian.is_hermitian():
        raise ValueError(
            f"{name} needs a Hermitian H (real coefficients after merging equal labels, the "
            "identity's included)"
        )


def check_count(value: object, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}: {value!r}")
    if int(value) < 1:
        raise ValueError(f"{name} must be at least 1, got {value!r}")
    return int(value)


def _check_seed(seed: object) -> int | None:
    if seed is None:
        return None
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be an int or None, not {type(seed).__name__}: {seed!r}")
    if int(seed) < 0:
        raise ValueError(f"seed must not be negative, got {seed!r}")
    return int(seed)


def _check_kernel(kernel: object) -> str:
    if not isinstance(kernel, str) or kernel not in _KERNELS:
        raise ValueError(f"unknown kernel {kernel!r}: choose 'jackson' or 'none'")
    return kernel


def _check_grid(omegas: object) -> int | np.ndarray:
    """An int N (Chebyshev points) or a finite 1-d float64 grid."""
    if isinstance(omegas, (bool, np.bool_)):
        raise TypeError(f"omegas must be an int or a sequence of numbers, not {omegas!r}")
    if isinstance(omegas, numbers.Integral):
        return check_count(omegas, "omegas")
    if isinstance(omegas, (str, bytes)) or not isinstance(omegas, (Sequence, np.ndarray)):
        raise TypeError(
            f"omegas must be an int or a sequence of numbers, not {type(omegas).__name__}"
        )
    grid = np.asarray(omegas)
    if grid.dtype.kind not in "iuf":
        raise TypeError(f"omegas must hold real numbers, but it has dtype {grid.dtype}")
    if grid.ndim != 1 or grid.size == 0:
        raise ValueError(f"omegas must be a non-empty 1-d sequence, but it has shape {grid.shape}")
    values = grid.astype(np.float64)
    if not np.isfinite(values).all():
        bad = int(np.flatnonzero(~np.isfinite(values))[0])
        raise ValueError(f"omegas must be finite, but omegas[{bad}] is {values[bad]}")
    return values
