"""Thermal averages by quantum typicality, and what imaginary time, the averages and the
kernel polynomial method share: their results, the plan of the imaginary-time steps and the
checks of their arguments."""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, cast

import numpy as np

import _spinflux
from spinflux._checks import as_state, check_floor, check_nonzero, check_rtol, resolve_threads
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_observables
from spinflux._operators import SiteOperator
from spinflux._progress import ProgressBar
from spinflux._results import ImaginaryEvolution, Spectrum, ThermalAverages
from spinflux._sector import Sector, Space
from spinflux._states import expectation_values, inner
from spinflux._typicality import gaussian_state

__all__ = ["ImaginaryEvolution", "Spectrum", "ThermalAverages", "thermal"]


@dataclass(frozen=True)
class RankParts:
    """The states of a call split over MPI ranks (spinflux.mpi): ``share(H, what)`` is this
    rank's share of H (in a sector refused, naming what, unless H keeps to it), an operator
    whose parts combine every sum into the whole state's, and ``part`` this rank's
    amplitudes of a vector of the whole space or sector (a random state is drawn whole, as
    one process draws it, and cut)."""

    share: Callable[[Hamiltonian, str], Any]
    part: slice


def call_operators(
    hamiltonian: Hamiltonian, space: Space, ranks: RankParts | None
) -> tuple[Callable[..., Any], Any, Any]:
    """What makes a call's operators (the space's, or with ranks this rank's shares), H's
    operator, and what combines the sums over the ranks (None in one process)."""
    operator = (
        space.operator if ranks is None else lambda h, what="the Hamiltonian": ranks.share(h, what)
    )
    core = operator(hamiltonian)
    return operator, core, None if ranks is None else core


def sampled_call(
    hamiltonian: Hamiltonian, space: Space, ranks: RankParts | None
) -> tuple[Callable[..., Any], Any, Any, int]:
    """call_operators for a call on random states, and the dimension of the space they
    are drawn in (this rank's part of it checked against H's operator)."""
    operator, core, whole = call_operators(hamiltonian, space, ranks)
    dim = space.dimension(hamiltonian.num_qubits)
    space.length_check(core, part_length(dim, ranks))
    return operator, core, whole, dim


def state_call(
    hamiltonian: Hamiltonian, psi: Any, space: Space, ranks: RankParts | None
) -> tuple[Callable[..., Any], Any, Any, np.ndarray]:
    """call_operators for a call on a state, and psi as a state of the right length; in one
    process also not zero (spinflux.mpi has checked that on the whole)."""
    state = as_state(psi)
    operator, core, whole = call_operators(hamiltonian, space, ranks)
    space.length_check(core, len(state))
    if ranks is None:
        check_nonzero(state)
    return operator, core, whole, state


# -- thermal averages ----------------------------------------------------------------------


def thermal(
    hamiltonian: Hamiltonian,
    betas: float | Sequence[float] | np.ndarray,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None = None,
    *,
    samples: int = 10,
    seed: int | None = None,
    rtol: float = 1e-8,
    threads: int | None = None,
    sector: Sector | Iterable[Sector] | None = None,
    progress: bool = False,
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
    their number of amplitudes sets the error instead of 2**n. With a list
    of blocks (of one symmetry choice, such as every momentum block), Z is
    the trace over all of them, sum over the blocks of each block's trace,
    and every average that of this Z: each block weighs in by its dimension
    as in the whole space. A block of up to 256 states is traced exactly
    from its dense matrix; each larger one gets ``samples`` random states of
    its own (as the blocks' parts of ``samples`` random states of the whole
    space would be, so the statistical error is about the whole space's),
    and the error bars are those of the sum.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, Hermitian.
    betas : float or sequence of float
        One inverse temperature or a sequence, all >= 0, in any order.
    observables : mapping of str to Hamiltonian or SiteOperator, optional
        ``{name: A}`` on the same qubits.
    samples : int, default 10
        Random states, at least 1 (2 or more for error bars).
    seed : int, optional
        For NumPy's default generator; None draws fresh entropy.
    rtol : float, default 1e-8
        Accuracy of each imaginary-time step (see :func:`evolve_imaginary`).
    threads : int or None, default None
        OpenMP threads, as for :func:`spinflux.evolve`.
    sector : Sector or list of Sector, optional
        A :class:`Sector` that H and every observable map into itself, as for
        :func:`spinflux.evolve`; one that would move amplitude out of it is
        refused before any work, naming a word that does. ``log_partition``
        is then ln of the trace over the sector (``ln sector.dimension`` at
        beta = 0). Or a list of blocks of one symmetry choice, none twice
        (blocks without states are left out), each checked so: the trace is
        over all of them (``ln`` of their total dimension at beta = 0,
        ``n ln 2`` for every block of the full space).
    progress : bool, default False
        Show a progress bar over the samples' imaginary-time steps (needs
        tqdm).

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
        sector; blocks of different symmetry choices or the same block twice;
        raised before any computation.

    Examples
    --------
    >>> import numpy as np
    >>> import spinflux
    >>> H = spinflux.ising_chain(6, h=1.0, periodic=True)
    >>> averages = spinflux.thermal(H, [0.0, 1.0], samples=4, seed=0)
    >>> bool(np.isclose(averages.log_partition[0], 6 * np.log(2)))
    True
    """
    blocks = block_list(sector)
    if blocks is not None:
        return thermal_blocks(
            hamiltonian,
            betas,
            observables,
            samples=samples,
            seed=seed,
            rtol=rtol,
            threads=threads,
            blocks=blocks,
            progress=progress,
        )
    return thermal_run(
        hamiltonian,
        betas,
        observables,
        samples=samples,
        seed=seed,
        rtol=rtol,
        threads=threads,
        space=Space(cast(Sector | None, sector)),
        progress=progress,
    )


def thermal_run(
    hamiltonian: Hamiltonian,
    betas: float | Sequence[float] | np.ndarray,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None,
    *,
    samples: int,
    seed: int | None,
    rtol: float,
    threads: int | None,
    space: Space,
    ranks: RankParts | None = None,
    progress: bool = False,
) -> ThermalAverages:
    """thermal in space, or (with ranks) with the samples split over the ranks."""
    check_hermitian(hamiltonian, "thermal")
    times = check_taus(betas, "betas")
    named = check_observables(observables, hamiltonian.num_qubits)
    count = check_count(samples, "samples")
    rng = np.random.default_rng(check_seed(seed))
    tol = check_rtol(rtol)
    num_threads = resolve_threads(threads)
    operator, core, whole, dim = sampled_call(hamiltonian, space, ranks)
    cores = [operator(op, f"the observable {name!r}") for name, op in named.items()]
    order = np.argsort(times, kind="stable")
    taus = times[order] / 2.0
    steps = np.diff(taus, prepend=0.0)
    plan_steps(core, taus * 2.0, steps, tol, num_threads, "beta")

    shape = (count, len(taus))
    log_weight = np.empty(shape)  # ln |e^{-beta H / 2} r|^2
    energy = np.empty(shape)
    variance = np.empty(shape)  # |(H - <H>) phi|^2 in the normalised state phi
    values = np.empty((len(cores), *shape), dtype=np.complex128)
    start_norm2 = np.empty(count)
    # One bar over every sample's steps, each filled in as the core reports.
    bar = ProgressBar(count * len(steps), "thermal") if progress else None
    try:
        for s in range(count):
            r = gaussian_state(rng, dim, None if ranks is None else ranks.part)
            start_norm2[s] = _sweep(
                core,
                cores,
                r,
                steps,
                tol,
                num_threads,
                whole,
                bar,
                s * len(steps),
                (log_weight[s], energy[s], variance[s], values[:, s]),
            )
        if bar is not None:
            bar.finish()
    finally:
        if bar is not None:
            bar.close()

    full, error = _jackknife(
        log_weight, energy, variance, values, start_norm2, taus * 2.0, math.log(dim)
    )
    return _averages(times, order, full, error, named, count)


def _jackknife(
    log_weight: np.ndarray,
    energy: np.ndarray,
    variance: np.ndarray,
    values: np.ndarray,
    start_norm2: np.ndarray,
    betas_sorted: np.ndarray,
    log_dim: float,
) -> tuple[np.ndarray, np.ndarray]:
    """The estimates from every sample (rows: energy, specific heat, ln Z, then each
    observable, complex; columns: the sorted betas) and their jackknife errors (NaN for one
    sample), from each sample's ln weight, energy, variance and observables per beta."""
    count = len(start_norm2)

    def estimate(keep: np.ndarray) -> np.ndarray:
        log_z, e_mean, spread, obs = _sample_estimate(
            log_weight, energy, variance, values, start_norm2, log_dim, keep
        )
        return np.vstack([e_mean, betas_sorted**2 * spread, log_z, obs])

    full = estimate(np.arange(count))
    error = np.full(full.shape, np.nan)
    if count > 1:
        leave_one_out = np.stack([estimate(np.delete(np.arange(count), s)) for s in range(count)])
        spread = leave_one_out - leave_one_out.mean(axis=0)
        error = np.sqrt((count - 1) / count * (np.abs(spread) ** 2).sum(axis=0))
    return full, error


def _sample_estimate(
    log_weight: np.ndarray,
    energy: np.ndarray,
    variance: np.ndarray,
    values: np.ndarray,
    start_norm2: np.ndarray,
    log_dim: float,
    keep: np.ndarray,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """ln Z, <H>, <H**2> - <H>**2 and each observable per sorted beta, from the samples
    keep of one space of dimension e**log_dim."""
    lw = log_weight[keep]
    top = lw.max(axis=0)
    w = np.exp(lw - top)
    total = w.sum(axis=0)
    e_mean = (w * energy[keep]).sum(axis=0) / total
    spread = (w * (variance[keep] + (energy[keep] - e_mean) ** 2)).sum(axis=0) / total
    log_z = log_dim + top + np.log(total) - math.log(start_norm2[keep].sum())
    obs = (w * values[:, keep]).sum(axis=1) / total
    return log_z, e_mean, spread, obs


def _sweep(
    core: Any,
    cores: list[Any],
    r: np.ndarray,
    steps: np.ndarray,
    tol: float,
    num_threads: int,
    whole: Any,
    bar: ProgressBar | None,
    first: int,
    rows: tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray],
) -> float:
    """One random state's imaginary-time sweep over the steps: fills rows (ln weight,
    energy, variance and the observables per beta) and returns |r|**2; first is the
    bar's count of steps before this sweep."""
    log_weight, energy, variance, values = rows
    start_norm2 = inner(r, r, op=whole).real
    current: np.ndarray = r / math.sqrt(start_norm2)
    rate, log_norm = math.inf, math.log(start_norm2) / 2.0
    for k, dt in enumerate(steps.tolist()):
        if dt > 0.0:
            report = None if bar is None else bar.within(first + k)
            current, step_log, rate, _ = _spinflux._evolve_imaginary(
                core, current, dt, tol, rate, num_threads, report
            )
            log_norm += step_log
        h_phi = _spinflux._apply(core, current, num_threads)
        e = inner(current, h_phi, op=whole).real
        h_phi -= e * current
        log_weight[k] = 2.0 * log_norm
        energy[k] = e
        variance[k] = inner(h_phi, h_phi, op=whole).real
        values[:, k] = expectation_values(current, cores, num_threads, _spinflux._apply, whole)
    return float(start_norm2)


# -- the trace over several blocks -------------------------------------------------------------

# Blocks up to this dimension are traced exactly, from their dense matrix: its eigenvalues
# cost less than the sweeps of a few random states, and leave no statistical error.
EXACT_DIMENSION = 256


def block_list(sector: object) -> list[Sector] | None:
    """The blocks of a trace over several of them (None for one sector or the full space):
    Sectors (a list, or spinflux.blocks) no two of which share a state; blocks without
    states are left out."""
    if sector is None or isinstance(sector, Sector):
        return None
    if isinstance(sector, (str, bytes)) or not isinstance(sector, Iterable):
        # Space words the refusal.
        Space(sector)  # type: ignore[arg-type]
    blocks = list(cast(Iterable[Any], sector))
    if not blocks:
        raise ValueError("sector is an empty list: give at least one block")
    for i, b in enumerate(blocks):
        if not isinstance(b, Sector):
            raise TypeError(f"sector[{i}] must be a spinflux.Sector, not {type(b).__name__}")
    by_ones: dict[int | None, list[int]] = {}
    for i, b in enumerate(blocks):
        by_ones.setdefault(b.ones, []).append(i)
    if None in by_ones and len(by_ones) > 1:
        i, j = (
            by_ones[None][0],
            next(k for key, ks in by_ones.items() if key is not None for k in ks),
        )
        _overlap(blocks, min(i, j), max(i, j))
    for group in by_ones.values():
        characters = [{(tuple(g[0]), g[1]): g[2] for g in blocks[i]._generators} for i in group]
        for a, i in enumerate(group):
            for b, j in enumerate(group[:a]):
                common = characters[a].keys() & characters[b].keys()
                if all(characters[a][g] == characters[b][g] for g in common):
                    _overlap(blocks, j, i)
    kept = [b for b in blocks if b.dimension > 0]
    if not kept:
        raise ValueError(f"the blocks {blocks!r} have no states")
    return kept


def _overlap(blocks: list[Sector], i: int, j: int) -> None:
    """Refuses blocks i < j that may share states, as a trace would count those twice."""
    raise ValueError(
        f"sector[{i}] = {blocks[i]!r} and sector[{j}] = {blocks[j]!r} may share states: a "
        "trace takes "
        "each state once, from blocks that differ in the ones or in the character of a "
        "symmetry both have (such as spinflux.blocks lists)"
    )


def thermal_blocks(
    hamiltonian: Hamiltonian,
    betas: float | Sequence[float] | np.ndarray,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None,
    *,
    samples: int,
    seed: int | None,
    rtol: float,
    threads: int | None,
    blocks: list[Sector],
    progress: bool = False,
) -> ThermalAverages:
    """thermal with the trace over the blocks: each block's trace exactly (a small one) or
    from samples random states of its own, which together weigh the blocks by their
    dimensions as samples random states of the whole space would."""
    check_hermitian(hamiltonian, "thermal")
    times = check_taus(betas, "betas")
    named = check_observables(observables, hamiltonian.num_qubits)
    count = check_count(samples, "samples")
    rng = np.random.default_rng(check_seed(seed))
    tol = check_rtol(rtol)
    num_threads = resolve_threads(threads)
    order = np.argsort(times, kind="stable")
    taus = times[order] / 2.0
    steps = np.diff(taus, prepend=0.0)
    what = [(hamiltonian, "the Hamiltonian")]
    what += [(op, f"the observable {name!r}") for name, op in named.items()]
    # Every block's operators refused or planned before any block's work.
    sampled = [b for b in blocks if b.dimension > EXACT_DIMENSION]
    for b in blocks:
        checked = [b._restrict(op._core_hamiltonian(), text, keep=False) for op, text in what]
        if b.dimension > EXACT_DIMENSION:
            plan_steps(checked[0], taus * 2.0, steps, tol, num_threads, "beta")

    parts: list[tuple[np.ndarray, ...]] = []  # per sampled block: its samples' rows
    exact: list[tuple[np.ndarray, ...]] = []  # per exact block: ln Z, <H>, spread, observables
    shape = (count, len(taus))
    bar = ProgressBar(len(sampled) * count * len(steps), "thermal") if progress else None
    try:
        for b in blocks:
            ops = [
                b._restrict(op._core_hamiltonian(), text, keep=i == 0)
                for i, (op, text) in enumerate(what)
            ]
            if b.dimension <= EXACT_DIMENSION:
                exact.append(_exact_block(ops, b.dimension, taus * 2.0, num_threads))
                continue
            rows = (
                np.empty(shape),
                np.empty(shape),
                np.empty(shape),
                np.empty((len(named), *shape), dtype=np.complex128),
            )
            start_norm2 = np.empty(count)
            base = len(parts) * count * len(steps)
            for s in range(count):
                r = gaussian_state(rng, b.dimension)
                start_norm2[s] = _sweep(
                    ops[0],
                    ops[1:],
                    r,
                    steps,
                    tol,
                    num_threads,
                    None,
                    bar,
                    base + s * len(steps),
                    (rows[0][s], rows[1][s], rows[2][s], rows[3][:, s]),
                )
            parts.append((*rows, start_norm2, np.array(math.log(b.dimension))))
            del ops
        if bar is not None:
            bar.finish()
    finally:
        if bar is not None:
            bar.close()

    def estimate(keep: np.ndarray) -> np.ndarray:
        pieces = exact + [
            _sample_estimate(lw, e, v, o, n2, float(ld), keep) for lw, e, v, o, n2, ld in parts
        ]
        log_z = np.stack([p[0] for p in pieces])
        top = log_z.max(axis=0)
        weight = np.exp(log_z - top)
        total = weight.sum(axis=0)
        p = weight / total
        e_mean = (p * np.stack([q[1] for q in pieces])).sum(axis=0)
        spread = (p * np.stack([q[2] + (q[1] - e_mean) ** 2 for q in pieces])).sum(axis=0)
        obs = (p[:, None] * np.stack([q[3] for q in pieces])).sum(axis=0)
        betas_sorted = taus * 2.0
        return np.vstack([e_mean, betas_sorted**2 * spread, top + np.log(total), obs])

    full = estimate(np.arange(count))
    error = np.full(full.shape, np.nan if parts else 0.0)
    if parts and count > 1:
        leave_one_out = np.stack([estimate(np.delete(np.arange(count), s)) for s in range(count)])
        spread = leave_one_out - leave_one_out.mean(axis=0)
        error = np.sqrt((count - 1) / count * (np.abs(spread) ** 2).sum(axis=0))
    return _averages(times, order, full, error, named, count)


def _exact_block(
    ops: list[Any], dim: int, betas_sorted: np.ndarray, num_threads: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """ln Z, <H>, <H**2> - <H>**2 and each observable per beta of one block, from the dense
    matrices of its operators (ops[0] H, then the observables)."""
    unit = np.eye(dim, dtype=np.complex128)

    def matrix(op: Any) -> np.ndarray:
        return np.column_stack([_spinflux._apply(op, e, num_threads) for e in unit])

    w, vectors = dense_levels(matrix(ops[0]), vectors=len(ops) > 1)
    diagonals = [np.sum(vectors.conj() * (matrix(op) @ vectors), axis=0) for op in ops[1:]]
    shifted = -np.outer(betas_sorted, w - w[0])  # (beta, level), <= 0
    top = shifted.max(axis=1, keepdims=True)
    weight = np.exp(shifted - top)
    total = weight.sum(axis=1)
    p = weight / total[:, None]
    log_z = -betas_sorted * w[0] + top[:, 0] + np.log(total)
    e_mean = p @ w
    spread = (p * (w[None, :] - e_mean[:, None]) ** 2).sum(axis=1)
    obs = np.array([p @ d for d in diagonals]).reshape(len(diagonals), len(betas_sorted))
    return log_z, e_mean, spread, obs


def dense_levels(matrix: np.ndarray, vectors: bool) -> tuple[np.ndarray, np.ndarray]:
    """The eigenvalues of a small block's dense Hermitian matrix (with vectors, and its
    eigenvectors as columns; else an empty array), from LAPACK's real routines where the
    matrix is real, several times faster."""
    dense = matrix.real.copy() if not matrix.imag.any() else matrix
    if vectors:
        w, v = np.linalg.eigh(dense)
        return w, v
    return np.linalg.eigvalsh(dense), np.zeros((len(matrix), 0))


def _averages(
    times: np.ndarray,
    order: np.ndarray,
    full: np.ndarray,
    error: np.ndarray,
    named: dict[str, Hamiltonian],
    count: int,
) -> ThermalAverages:
    """The averages in the order of the betas, from the rows of estimate (energy, specific
    heat, ln Z, observables) over the sorted betas and their errors."""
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


# -- argument checks -------------------------------------------------------------------------


def check_taus(taus: object, name: str) -> np.ndarray:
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


def plan_steps(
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


def part_length(dim: int, ranks: RankParts | None) -> int:
    """The amplitudes held here of a vector of dim."""
    return dim if ranks is None else len(range(dim)[ranks.part])


def check_hermitian(hamiltonian: object, name: str) -> None:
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


def check_seed(seed: object) -> int | None:
    if seed is None:
        return None
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be an int or None, not {type(seed).__name__}: {seed!r}")
    if int(seed) < 0:
        raise ValueError(f"seed must not be negative, got {seed!r}")
    return int(seed)
