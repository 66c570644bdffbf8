"""Spectral functions and the density of states by the kernel polynomial method: the
Chebyshev moments of H from the core, damped by a kernel and summed on a grid."""

from __future__ import annotations

import numbers
from collections.abc import Iterable, Sequence
from typing import Any, Union, cast

import numpy as np

import _spinflux
from spinflux._checks import resolve_threads
from spinflux._hamiltonian import Hamiltonian
from spinflux._progress import ProgressBar
from spinflux._sector import Sector, Space
from spinflux._states import expectation_values, normalized
from spinflux._thermal import (
    EXACT_DIMENSION,
    RankParts,
    Spectrum,
    block_list,
    check_count,
    check_hermitian,
    check_seed,
    dense_levels,
    sampled_call,
    state_call,
)
from spinflux._typicality import random_phase_state

__all__ = ["density_of_states", "spectral_function"]


Grid = Union[int, Sequence[float], np.ndarray]


_KERNELS = ("jackson", "none")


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
    into: Sector | None = None,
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
    into : Sector, optional
        The block (or sector) that A maps psi into, when that is another
        one: S^z_q = sum_j e^(i q j) Z_j / sqrt(n) takes a state of momentum
        m (k = 2 pi m / n) into momentum m - p for q = 2 pi p / n, and flips
        the sign of the spin flip. Then psi is a state of ``sector`` (or of
        the full space), A acts on it embedded in their common U(1) sector
        (the full space if the ones differ or are not fixed), and the moments
        are those of H in ``into`` from A psi projected there: S(q, omega)
        from a ground state in one momentum block. A psi with more than
        1e-10 of its weight outside ``into`` is refused, naming it.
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
        computation; A psi outside ``into``.
    ImportError
        ``progress=True`` without tqdm installed.

    See Also
    --------
    density_of_states
    """
    if into is not None:
        return _spectral_into(
            hamiltonian,
            psi,
            a,
            omegas,
            moments=moments,
            kernel=kernel,
            threads=threads,
            sector=sector,
            into=into,
            progress=progress,
        )
    return spectral_run(
        hamiltonian,
        psi,
        a,
        omegas,
        moments=moments,
        kernel=kernel,
        threads=threads,
        space=Space(sector),
        progress=progress,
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
    check_hermitian(hamiltonian, "spectral_function")
    num_threads = resolve_threads(threads)
    operator, core, whole, state = state_call(hamiltonian, psi, space, ranks)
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


# The weight of A psi that may fall outside the block it is moved into: rounding only.
_OUTSIDE = 1e-10


def _spectral_into(
    hamiltonian: Hamiltonian,
    psi: Any,
    a: Hamiltonian,
    omegas: Grid,
    *,
    moments: int,
    kernel: str,
    threads: int | None,
    sector: Sector | None,
    into: Sector,
    progress: bool,
) -> Spectrum:
    """spectral_function with A psi moved from sector (or the full space) into another
    block: A acts on psi embedded in a space that holds both, and the moments are H's in
    into from A psi projected there."""
    check_hermitian(hamiltonian, "spectral_function")
    num_threads = resolve_threads(threads)
    source = Space(sector)
    if not isinstance(into, Sector):
        raise TypeError(f"into must be a spinflux.Sector, not {type(into).__name__}")
    _, core, _, state = state_call(hamiltonian, psi, source, None)
    if not isinstance(a, Hamiltonian):
        raise TypeError(f"a must be a spinflux.Hamiltonian, not {type(a).__name__}")
    n = hamiltonian.num_qubits
    if a.num_qubits != n:
        raise ValueError(f"a acts on {a.num_qubits} qubits, the Hamiltonian on {n}")
    into_core = into._operator(hamiltonian, "the Hamiltonian")
    ones = None if sector is None else sector.ones
    middle = Sector(n, ones=ones) if ones is not None and ones == into.ones else None
    a_core = Space(middle).operator(a, "a")
    grid = _check_grid(omegas)
    count = check_count(moments, "moments")
    damping = _check_kernel(kernel)
    energy = expectation_values(state, [core], num_threads, _spinflux._apply)[0].real
    unit = normalized(state)[0]
    if sector is not None and (middle is None or sector.symmetric):
        unit = sector.embed(unit, into=middle)
    moved = _spinflux._apply(a_core, unit, num_threads)
    v0 = moved if into == middle else into.project(moved)
    total, kept = float(np.vdot(moved, moved).real), float(np.vdot(v0, v0).real)
    if total - kept > _OUTSIDE * total:
        raise ValueError(
            f"A psi has {(total - kept) / total:.3g} of its weight outside "
            f"{into._describe()}: into must be the block that A moves psi into"
        )
    bar = ProgressBar(1) if progress else None
    try:
        mu, center, half = _spinflux._kpm_moments(
            into_core, v0, count, num_threads, None if bar is None else bar.within(0)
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
    sector: Sector | Iterable[Sector] | None = None,
) -> Spectrum:
    """The density of states rho(E) = 2**-n sum_n delta(E - E_n), normalised to 1.

    The moments 2**-n trace T_k(X) are averaged over ``samples`` random-phase
    states (a stochastic trace, statistical error about
    2**(-n/2) / sqrt(samples)); then as :func:`spectral_function`, with
    ``omegas`` the energies E. With ``sector=``, the density of the
    sector's levels, sum over them of delta(E - E_n) / ``sector.dimension``,
    from random-phase states of the sector. With a list of blocks (as
    :func:`spinflux.blocks` gives them), the density of all their levels,
    over their total dimension: every block's moments on one interval, a
    block of up to 256 states exactly from its levels, a larger one from
    ``samples`` random-phase states of its own.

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
    sector : Sector or list of Sector, optional
        A :class:`Sector` that H maps into itself, as for
        :func:`spinflux.evolve`; an H that would move amplitude out of it is
        refused before any work, naming a word that does. Or blocks that
        share no state, as for :func:`spinflux.thermal`.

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
    check_hermitian(hamiltonian, "density_of_states")
    blocks = block_list(sector)
    if blocks is not None:
        return _density_blocks(
            hamiltonian,
            omegas,
            moments=moments,
            samples=samples,
            seed=seed,
            kernel=kernel,
            threads=threads,
            blocks=blocks,
        )
    return density_run(
        hamiltonian,
        omegas,
        moments=moments,
        samples=samples,
        seed=seed,
        kernel=kernel,
        threads=threads,
        space=Space(cast(Union[Sector, None], sector)),
    )


def _density_blocks(
    hamiltonian: Hamiltonian,
    omegas: Grid,
    *,
    moments: int,
    samples: int,
    seed: int | None,
    kernel: str,
    threads: int | None,
    blocks: list[Sector],
) -> Spectrum:
    """density_of_states over the blocks: every block's moments on one interval, the one
    that encloses all their bounds, so that they add up to the trace over all of them; a
    small block's exactly from its levels, a larger one's from samples random states."""
    grid = _check_grid(omegas)
    count = check_count(moments, "moments")
    repeats = check_count(samples, "samples")
    rng = np.random.default_rng(check_seed(seed))
    damping = _check_kernel(kernel)
    num_threads = resolve_threads(threads)
    core = hamiltonian._core_hamiltonian()
    # Every block refused or bounded before any block's moments.
    edges = np.array(
        [
            _spinflux._spectral_bounds(
                b._restrict(core, "the Hamiltonian", keep=False), num_threads
            )
            for b in blocks
        ]
    )
    bounds = (float(edges[:, 0].min()), float(edges[:, 1].max()))
    total = np.zeros(count)
    center = half = 0.0
    for b in blocks:
        op = b._restrict(core, "the Hamiltonian")
        if b.dimension > EXACT_DIMENSION:
            for _ in range(repeats):
                r = random_phase_state(rng, b.dimension)
                mu, center, half = _spinflux._kpm_moments(op, r, count, num_threads, None, bounds)
                total += np.asarray(mu) / repeats
            continue
        unit = np.eye(b.dimension, dtype=np.complex128)
        _, center, half = _spinflux._kpm_moments(op, unit[:, 0], 1, num_threads, None, bounds)
        matrix = np.column_stack([_spinflux._apply(op, e, num_threads) for e in unit])
        levels = dense_levels(matrix, vectors=False)[0] - hamiltonian.identity_coeff.real
        theta = np.arccos(np.clip((levels - center) / half, -1.0, 1.0))
        total += np.cos(np.outer(np.arange(count), theta)).sum(axis=1)
    dim = sum(b.dimension for b in blocks)
    shift = hamiltonian.identity_coeff.real + center
    return _spectrum(total / dim, shift, half, grid, damping)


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
    rng = np.random.default_rng(check_seed(seed))
    damping = _check_kernel(kernel)
    num_threads = resolve_threads(threads)
    _, core, _, dim = sampled_call(hamiltonian, space, ranks)
    total = np.zeros(count)
    center = half = 0.0
    for _ in range(repeats):
        r = random_phase_state(rng, dim, None if ranks is None else ranks.part)
        mu, center, half = _spinflux._kpm_moments(core, r, count, num_threads)
        total += np.asarray(mu)
    shift = hamiltonian.identity_coeff.real + center
    return _spectrum(total / (repeats * dim), shift, half, grid, damping)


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
