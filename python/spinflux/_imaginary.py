"""Imaginary time: exp(-tau H) psi by the core's Chebyshev series, normalised as it goes."""

from __future__ import annotations

import math
import sys
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import _spinflux
from spinflux._checks import check_rtol, resolve_threads
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_observables
from spinflux._operators import SiteOperator
from spinflux._progress import ProgressBar
from spinflux._sector import Sector, Space
from spinflux._states import expectation_values, inner, normalized, times_two_to, unit_scaled
from spinflux._thermal import ImaginaryEvolution, RankParts, check_taus, plan_steps, state_call

__all__ = ["evolve_imaginary"]


# ln of the largest float: the bound on ln |exp(-tau H) psi| that normalize=False may reach.
_LOG_MAX = math.log(sys.float_info.max)


def evolve_imaginary(
    hamiltonian: Hamiltonian,
    psi: Any,
    taus: float | Sequence[float] | np.ndarray,
    *,
    rtol: float = 1e-8,
    threads: int | None = None,
    normalize: bool = True,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None = None,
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
    observables : mapping of str to Hamiltonian or SiteOperator, optional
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
        hamiltonian,
        psi,
        taus,
        rtol=rtol,
        threads=threads,
        normalize=normalize,
        observables=observables,
        space=Space(sector),
        progress=progress,
    )


def imaginary_run(
    hamiltonian: Hamiltonian,
    psi: Any,
    taus: float | Sequence[float] | np.ndarray,
    *,
    rtol: float,
    threads: int | None,
    normalize: bool,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None,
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
    times = check_taus(taus, "taus")
    operator, core, whole, state = state_call(hamiltonian, psi, space, ranks)
    named = check_observables(observables, hamiltonian.num_qubits)
    if not isinstance(normalize, (bool, np.bool_)):
        raise TypeError(f"normalize must be True or False, not {normalize!r}")
    cores = [operator(op, f"the observable {name!r}") for name, op in named.items()]
    steps = np.diff(times, prepend=0.0)
    bottom = plan_steps(core, times, steps, tol, num_threads, "tau")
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
