"""Time evolution psi(t) = exp(-i t H) psi with the core's propagators, and the
two-time correlation functions that evolve two states side by side."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, overload

import numpy as np

import _spinflux
from spinflux._checks import (
    Method,
    Times,
    as_state,
    as_states,
    check_call,
    check_method,
    check_nonzero,
    check_rtol,
    check_times,
    resolve_threads,
)
from spinflux._decompose import Decomposition, evolve_blocks, refusal
from spinflux._driven import (
    Advance,
    TimeDependentHamiltonian,
    driven_stepper,
)
from spinflux._entropy_pool import split
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_entropies, check_observables
from spinflux._operators import SiteOperator
from spinflux._progress import Report
from spinflux._results import Evolution, check_distinct_names
from spinflux._run import Call, Listener, OneProcess, RunFile, check_steps, record
from spinflux._sector import FULL_SPACE, Sector, Space
from spinflux._states import (
    inner_scaled,
    is_zero,
    matrix_element,
    ratio,
    unit_scaled,
)
from spinflux._store import SaveStates

__all__ = ["Evolution", "correlation", "evolve"]

_PROPAGATORS: dict[str, Callable[..., np.ndarray]] = {
    "chebyshev": _spinflux._evolve_chebyshev,
    "krylov": _spinflux._evolve_krylov,
    "taylor": _spinflux._evolve_higham,
}


@overload
def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: float,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: None = ...,
    progress: bool = ...,
    max_step: float | None = ...,
    entropies: None = ...,
    save: str | os.PathLike[str] | None = ...,
    resume: bool = ...,
    save_states: SaveStates = ...,
    sector: Sector | None = ...,
) -> np.ndarray: ...


@overload
def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: float,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: Mapping[str, Hamiltonian | SiteOperator],
    progress: bool = ...,
    max_step: float | None = ...,
    entropies: Mapping[str, Iterable[int]] | None = ...,
    save: str | os.PathLike[str] | None = ...,
    resume: bool = ...,
    save_states: SaveStates = ...,
    sector: Sector | None = ...,
) -> Evolution: ...


@overload
def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: float,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None = ...,
    progress: bool = ...,
    max_step: float | None = ...,
    entropies: Mapping[str, Iterable[int]],
    save: str | os.PathLike[str] | None = ...,
    resume: bool = ...,
    save_states: SaveStates = ...,
    sector: Sector | None = ...,
) -> Evolution: ...


@overload
def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: Sequence[float] | np.ndarray,
    *,
    method: Method = ...,
    rtol: float = ...,
    threads: int | None = ...,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None = ...,
    progress: bool = ...,
    max_step: float | None = ...,
    entropies: Mapping[str, Iterable[int]] | None = ...,
    save: str | os.PathLike[str] | None = ...,
    resume: bool = ...,
    save_states: SaveStates = ...,
    sector: Sector | None = ...,
) -> Evolution: ...


def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: Times,
    *,
    method: Method = "auto",
    rtol: float = 1e-8,
    threads: int | None = None,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None = None,
    progress: bool = False,
    max_step: float | None = None,
    entropies: Mapping[str, Iterable[int]] | None = None,
    save: str | os.PathLike[str] | None = None,
    resume: bool = False,
    save_states: SaveStates = "last",
    sector: Sector | None = None,
) -> np.ndarray | Evolution:
    """Evolves psi, the state at time 0, to time t: exp(-i t H) psi.

    The propagator plans every step from a rigorous a-priori error bound
    before any step runs, so every bad argument, including a step too long to
    evolve, raises before any computation.

    Parameters
    ----------
    hamiltonian : Hamiltonian or TimeDependentHamiltonian
        H, or H(t) (then ``max_step`` is needed). ``method="chebyshev"`` and
        ``"krylov"`` need H Hermitian up to its identity part (a complex
        identity coefficient is allowed).
    psi : array_like or Decomposition
        The state at time 0: a vector of 2**n amplitudes (any numeric dtype; it
        is not changed), or an array of shape (2**n, B) whose B columns are
        evolved one after the other, each exactly as it would be alone. Need not
        be normalised. Or a state split over symmetry blocks by
        :func:`decompose`: each part is evolved in its block, and the overlaps,
        observables (those the group conserves from the blocks, the others on
        the state put back together), entropies and states (in the space psi
        came from) are those of the whole state; ``save=`` and ``sector=`` are
        refused there.
    t : float or sequence of float
        One time, or a sequence of times. For a sequence the state is carried
        from 0 to ``t[0]``, then from ``t[k-1]`` to ``t[k]``; the times may come
        in any order, and ``t[0] == 0`` gives psi itself as the first row.
    method : {"auto", "chebyshev", "krylov", "taylor"}, default "auto"
        ``"auto"`` is ``"chebyshev"`` for a Hermitian H and ``"taylor"``
        otherwise. ``"chebyshev"``: Chebyshev series on rigorous spectral
        bounds, Hermitian H only, the fewest products. ``"krylov"``: Lanczos,
        Hermitian H only. ``"taylor"``: truncated Taylor series, any H.
    rtol : float, default 1e-8
        Relative accuracy of each call of the propagator, 0 < rtol < 1: of each
        step from one time to the next for a constant H, of each of the two
        exponentials per step for H(t). The errors of successive steps add up.
    threads : int or None, default None
        OpenMP threads, at least 1; -1 uses every core this process may run
        on, and None follows ``OMP_NUM_THREADS`` (when it is not set, the
        cores other programs leave free). The result has the same bits for
        every thread count.
    observables : mapping of str to Hamiltonian or SiteOperator, optional
        ``{name: O}``; adds <O> at every time to the result. A sum of site
        operators (``X(k) / n`` and the like) is taken on H's qubits.
    progress : bool, default False
        Show a progress bar (needs tqdm), filled in within each step as the
        core reports the products of H with the state done out of those
        planned; it shows 100% when the call returns.
    max_step : float, optional
        For H(t) only, and needed there: the longest step of the fourth-order
        commutator-free Magnus scheme. Each interval between consecutive times
        is cut into equal steps of at most this length; the error of the time
        stepping falls as ``max_step**4``.
    entropies : mapping of str to iterable of int, optional
        ``{name: qubits}``; adds the von Neumann entanglement entropy of those
        qubits with the rest (see :func:`entanglement_entropy`) at every time to
        the result.
    save : str or os.PathLike, optional
        An HDF5 file (needs h5py) that receives, as each time is done, its
        overlaps, observables and entropies, and the state as ``save_states``
        says; :func:`load` reads it back to this call's result. A kill leaves
        every time done before it on disk. An existing file is refused unless
        ``resume=True``.
    resume : bool, default False
        Continue the run in ``save`` from its last complete time: the same call
        gives the same bits as one run without a break. A file of another H,
        psi, method, rtol or time grid is refused. When the file does not exist
        the run starts there, with a UserWarning that says so (a mistyped path
        would otherwise start over unnoticed).
    save_states : {"last", "all"} or int, default "last"
        The states to keep in ``save``: the final state, all of them, or every
        k-th time and the last.
    sector : Sector, optional
        A :class:`Sector` of H (one that H maps into itself: H must commute with
        sum_i Z_i). psi then holds ``sector.dimension`` amplitudes (a vector, or
        columns of a batch), the result is in the sector too, and H, every part
        of a driven H and every observable act in it; one that would move
        amplitude out of the sector is refused before any work, naming a word
        that does. With ``save`` the file holds the run in the sector (its
        states are the sector's amplitudes) and ``resume`` goes on there. In a
        block of lattice symmetries an observable that does not commute with
        the block's group (or changes its number of ones) is measured on the
        state embedded in the block's U(1) sector (or the full space), which
        needs that space's vector at each time.

    Returns
    -------
    numpy.ndarray or Evolution
        For a single number t without observables or entropies, the state at t
        as a new complex128 array of psi's shape. Otherwise an
        :class:`Evolution` with the times, the final state, the overlaps with
        psi, and the observables' and the entropies' values (and ``sector``).

    Raises
    ------
    TypeError
        An argument of the wrong type (H, psi, t, rtol, threads, observables,
        entropies), or a :class:`TimeDependentHamiltonian` without ``max_step``.
    ValueError
        An argument with a bad value: an unknown method; rtol outside (0, 1);
        psi of the wrong length, zero or with a non-finite amplitude; times
        that are not finite; a step too long to plan; a non-Hermitian H for
        ``"chebyshev"`` or ``"krylov"``; observables or entropies on other
        qubits; a name used for an observable and an entropy; ``max_step`` with
        a constant H.
    ImportError
        ``progress=True`` without tqdm installed, ``save`` without h5py.
    OSError
        ``save`` cannot be written (naming the file; every time done before is
        on disk), or ``resume`` finds it corrupt.
    FileExistsError
        ``save`` names an existing file and ``resume`` is False.
    MemoryError
        The propagator's vectors cannot be allocated; raised before any work.
    KeyboardInterrupt
        Ctrl-C during a step, which stops within a fraction of a second; psi
        is unchanged.

    See Also
    --------
    correlation : Two-time correlation functions.
    spinflux.mpi.evolve : The same evolution with the state split over MPI ranks.

    Examples
    --------
    >>> import numpy as np
    >>> import scipy.linalg
    >>> import spinflux
    >>> H = spinflux.ising_chain(8, h=1.0, periodic=True)
    >>> psi0 = spinflux.product_state("+" * 8)
    >>> psi_t = spinflux.evolve(H, psi0, 1.0)
    >>> psi_t.shape
    (256,)
    >>> exact = scipy.linalg.expm(-1j * H.to_matrix()) @ psi0
    >>> bool(np.linalg.norm(psi_t - exact) < 1e-8)
    True
    >>> result = spinflux.evolve(H, psi0, np.linspace(0.0, 1.0, 3))
    >>> result.loschmidt_echo.shape, float(result.loschmidt_echo[0])
    ((3,), 1.0)
    """
    return evolve_telling(
        hamiltonian,
        psi,
        t,
        method=method,
        rtol=rtol,
        threads=threads,
        observables=observables,
        progress=progress,
        max_step=max_step,
        entropies=entropies,
        save=save,
        resume=resume,
        save_states=save_states,
        sector=sector,
        listener=None,
    )


def check_evolve(hamiltonian: object, method: object, rtol: object) -> tuple[str, float]:
    """The first checks of every evolve, in one process or over ranks: the method's name,
    the Hamiltonian's type and rtol."""
    name = check_method(method)
    if not isinstance(hamiltonian, (Hamiltonian, TimeDependentHamiltonian)):
        raise TypeError(
            "evolve needs a spinflux.Hamiltonian or TimeDependentHamiltonian, "
            f"not {type(hamiltonian).__name__}"
        )
    return name, check_rtol(rtol)


def evolve_telling(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    t: Times,
    *,
    method: Method,
    rtol: float,
    threads: int | None,
    observables: Mapping[str, Hamiltonian | SiteOperator] | None,
    progress: bool,
    max_step: float | None,
    entropies: Mapping[str, Iterable[int]] | None,
    save: str | os.PathLike[str] | None,
    resume: bool,
    save_states: SaveStates,
    sector: Sector | None,
    listener: Listener | None,
    described: Mapping[str, str] | None = None,
) -> np.ndarray | Evolution:
    """evolve, telling the listener (when given) that the steps begin, then each time's
    measurements as soon as they are done, in the order of the records (a resumed run's
    times on disk first). The command line prints its rows so. described: attributes of a
    new run file that say what was run, in the caller's words."""
    name, tol = check_evolve(hamiltonian, method, rtol)
    num_threads = resolve_threads(threads)
    times, single = check_times(t)
    if isinstance(psi, Decomposition):
        why = refusal(save, resume, save_states, sector)
        if why is not None:
            raise ValueError(why)
        return evolve_blocks(
            hamiltonian,
            psi,
            times,
            single and observables is None and entropies is None,
            stepper=lambda space: (
                _stepper(hamiltonian, times, max_step, name, tol, num_threads, space),
                _chain_for(hamiltonian),
            ),
            num_threads=num_threads,
            observables=observables,
            progress=progress,
            entropies=entropies,
            listener=listener,
        )
    space = Space(sector)
    states, batch = as_states(psi)
    check_state_length(hamiltonian, states[0], np.shape(psi) if batch else None, space)
    for b, state in enumerate(states):
        check_nonzero(state, f"psi[:, {b}]" if batch else "psi")
    named = check_observables(observables, hamiltonian.num_qubits)
    cuts = check_entropies(entropies, hamiltonian.num_qubits)
    check_distinct_names(named, cuts)
    cores = [space.observable(op, f"the observable {key!r}") for key, op in named.items()]
    # The entropies' workers take their cores from the propagator's team.
    team, workers = split(num_threads, 16 * len(states[0])) if cuts else (num_threads, 0)
    advance = _stepper(hamiltonian, times, max_step, name, tol, team, space)
    backend = OneProcess(
        advance,
        lambda: _chain_for(hamiltonian),
        cores,
        cuts,
        hamiltonian.num_qubits,
        num_threads,
        space,
        team=team,
        workers=workers,
    )
    call = Call(
        hamiltonian,
        times,
        resolve_method(name, hamiltonian),
        tol,
        max_step,
        named,
        cuts,
        single and observables is None and entropies is None,
    )
    file = RunFile(save, resume, save_states, described)
    result = record(backend, call, states, batch, progress, file, listener)
    if sector is not None and isinstance(result, Evolution):
        result = dataclasses.replace(result, sector=sector)
    return result


def correlation(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi: Any,
    a: Hamiltonian,
    b: Hamiltonian,
    t: Times | None = None,
    *,
    method: Method = "auto",
    rtol: float = 1e-8,
    threads: int | None = None,
    max_step: float | None = None,
    times: Times | None = None,
    sector: Sector | None = None,
) -> np.ndarray:
    """The two-time correlation ``<psi|U(t)^dagger A U(t) B|psi> / <psi|psi>`` at each time.

    U(t) = exp(-i t H) for a Hamiltonian, the time-ordered evolution from 0 for
    a :class:`TimeDependentHamiltonian`. psi and B psi are evolved side by
    side, each with the propagator ``method`` at accuracy ``rtol`` per step as
    in :func:`evolve`; at each time the value is ``<psi(t)|A|(B psi)(t)>``.
    For a random psi this estimates the infinite-temperature correlation
    tr[A(t) B] / 2**n to within about 2**(-n/2).

    Parameters
    ----------
    hamiltonian : Hamiltonian or TimeDependentHamiltonian
        H or H(t).
    psi : array_like
        The state at time 0, 2**n amplitudes; need not be normalised.
    a : Hamiltonian
        The operator A, measured at time t; on the same n qubits, Hermitian or
        not.
    b : Hamiltonian
        The operator B, applied at time 0; on the same n qubits, Hermitian or
        not.
    t : float or sequence of float
        One time or a sequence, walked in order as :func:`evolve` does (the
        same argument as :func:`evolve`'s t).
    method : {"auto", "chebyshev", "krylov", "taylor"}, default "auto"
        The propagator, as for :func:`evolve`.
    rtol : float, default 1e-8
        Relative accuracy of each step of each of the two states.
    threads : int or None, default None
        OpenMP threads, as for :func:`evolve`.
    max_step : float, optional
        For H(t) only, and needed there: the longest Magnus step.
    times : float or sequence of float, optional
        The former name of t, still taken as a keyword (give one of the two).
    sector : Sector, optional
        A :class:`Sector` that H, A and B conserve, as for :func:`evolve`; psi
        then holds ``sector.dimension`` amplitudes.

    Returns
    -------
    numpy.ndarray
        complex128, one value per time (all 0 if B psi = 0).

    Raises
    ------
    TypeError
        An argument of the wrong type, an H(t) without ``max_step``, or the
        times given as both t and ``times`` or as neither.
    ValueError
        A bad value, as for :func:`evolve`, or A or B on a different number of
        qubits than H; raised before any computation.
    MemoryError
        The propagator's vectors cannot be allocated; raised before any work.
    KeyboardInterrupt
        Ctrl-C during a step.

    See Also
    --------
    evolve

    Examples
    --------
    >>> import spinflux
    >>> H = spinflux.xxz_chain(6, delta=0.5, periodic=True)
    >>> z0 = spinflux.Hamiltonian([("ZIIIII", 1.0)])
    >>> c = spinflux.correlation(H, spinflux.product_state("010101"), z0, z0, [0.0, 1.0])
    >>> complex(c[0])
    (1+0j)
    """
    if (t is None) == (times is None):
        raise TypeError(
            "correlation needs the times as t (or by their former name, times=), "
            + ("not both" if t is not None else "but got neither")
        )
    check_method(method)
    if not isinstance(hamiltonian, (Hamiltonian, TimeDependentHamiltonian)):
        raise TypeError(
            "correlation needs a spinflux.Hamiltonian or TimeDependentHamiltonian, "
            f"not {type(hamiltonian).__name__}"
        )
    n = hamiltonian.num_qubits
    for name, op in (("a", a), ("b", b)):
        if not isinstance(op, Hamiltonian):
            raise TypeError(f"{name} must be a spinflux.Hamiltonian, not {type(op).__name__}")
        if op.num_qubits != n:
            raise ValueError(f"{name} acts on {op.num_qubits} qubits, the Hamiltonian on {n}")
    tol = check_rtol(rtol)
    num_threads = resolve_threads(threads)
    checked_times, _ = check_times(times if t is None else t)
    space = Space(sector)
    state = as_state(psi)
    check_state_length(hamiltonian, state, None, space)
    check_nonzero(state)
    a_core = space.operator(a, "a")
    b_core = space.operator(b, "b")
    advance = _stepper(hamiltonian, checked_times, max_step, method, tol, num_threads, space)

    # Every value is a ratio to <psi|psi>: psi's scale cancels, so psi and
    # B psi are evolved at the unit scale.
    state, _ = unit_scaled(state, num_threads)
    norm2 = inner_scaled(state, state, num_threads)
    kicked = _spinflux._apply(b_core, state, num_threads)
    values = np.zeros(len(checked_times), dtype=np.complex128)
    # B psi = 0 makes every value 0 (and has no direction to evolve).
    if is_zero(kicked):
        return values
    chains = _chain_for(hamiltonian), _chain_for(hamiltonian)
    for k in range(len(checked_times)):
        state = chains[0](advance, state, k, None)
        kicked = chains[1](advance, kicked, k, None)
        values[k] = ratio(
            matrix_element(state, a_core, kicked, num_threads, _spinflux._apply), norm2
        )
    return values


def check_state_length(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    state: np.ndarray,
    batch_shape: tuple[int, ...] | None = None,
    space: Space = FULL_SPACE,
) -> None:
    """The core's check of a state's length, before any work."""
    what = "the Hamiltonian"
    if isinstance(hamiltonian, TimeDependentHamiltonian):
        what = "part 0 of the TimeDependentHamiltonian"
    core = space.restrict(_any_core(hamiltonian), what)
    check_call(core, state, batch_shape, space.length_check)


def _any_core(hamiltonian: Hamiltonian | TimeDependentHamiltonian) -> _spinflux._Hamiltonian:
    """A core Hamiltonian on the same qubits (for checks that depend on them only)."""
    if isinstance(hamiltonian, TimeDependentHamiltonian):
        return hamiltonian.parts[0][0]._core_hamiltonian()
    return hamiltonian._core_hamiltonian()


def _stepper(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    times: np.ndarray,
    max_step: object,
    method: str,
    tol: float,
    num_threads: int,
    space: Space = FULL_SPACE,
) -> Advance:
    """The map (state at times[k-1], k) -> state at times[k], with times[-1] = 0.

    Every step is planned, with the propagator's own checks, before it returns.
    """
    if isinstance(hamiltonian, TimeDependentHamiltonian):
        if space.sector is None:
            return driven_stepper(
                hamiltonian, times, max_step, method, _PROPAGATORS.__getitem__, tol, num_threads
            )
        # Each part on its own first, so that a refusal names the part; the
        # combined Hamiltonians of the steps are restricted as they come.
        for k, (part, _) in enumerate(hamiltonian.parts):
            space.operator(part, f"part {k} of the TimeDependentHamiltonian")

        def restricted(name: str) -> Callable[..., np.ndarray]:
            propagate = _PROPAGATORS[name]
            return lambda core, *args: propagate(space.restrict(core), *args)

        return driven_stepper(
            hamiltonian,
            times,
            max_step,
            method,
            restricted,
            tol,
            num_threads,
            lambda core, *args: _spinflux._step_plan(space.restrict(core), *args),
        )
    method = resolve_method(method, hamiltonian)
    if max_step is not None:
        raise ValueError("max_step is for a TimeDependentHamiltonian; this Hamiltonian is constant")
    steps = np.diff(times, prepend=0.0)
    core = space.operator(hamiltonian)
    check_steps(core, times, tol, method, num_threads, _spinflux._step_plan)
    # The propagator's vectors and each distinct step's plan, kept for every
    # step of the call.
    workspace = _spinflux._Workspace(core, method)

    def advance(
        state: np.ndarray, k: int, report: Report | None, out: np.ndarray | None = None
    ) -> np.ndarray:
        """The state at times[k] from state at times[k-1]: state itself for a zero
        step, else out (when given; it must not be state) or a new array."""
        dt = float(steps[k])
        if dt == 0.0:
            return state
        if out is None:
            return workspace._step(state, dt, tol, num_threads, report)
        workspace._step_into(state, out, dt, tol, num_threads, report)
        return out

    return advance


class _Chain:
    """One state stepped time after time by a constant H's stepper: each step writes
    into the array of two steps back, which only the chain still holds, so after its
    first two steps the chain allocates nothing."""

    __slots__ = ("_last", "_spare")

    def __init__(self) -> None:
        self._last: np.ndarray | None = None
        self._spare: np.ndarray | None = None

    def __call__(
        self,
        advance: Callable[..., np.ndarray],
        state: np.ndarray,
        k: int,
        report: Report | None,
    ) -> np.ndarray:
        new = advance(state, k, report, self._spare)
        if new is not state:
            # The previous state is free once the step is done, if this chain made it.
            self._spare = state if state is self._last else None
            self._last = new
        return new


def _chain_for(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
) -> Callable[[Callable[..., np.ndarray], np.ndarray, int, Report | None], np.ndarray]:
    """How one state is carried through the steps: a _Chain for a constant H, whose
    stepper writes into arrays it is given; the driven stepper makes its own."""
    if isinstance(hamiltonian, Hamiltonian):
        return _Chain()
    return lambda advance, state, k, report: advance(state, k, report)


def resolve_method(method: str, hamiltonian: Hamiltonian | TimeDependentHamiltonian) -> str:
    """The propagator's name: ``"auto"`` is Chebyshev for a Hermitian H, Taylor otherwise."""
    if method != "auto":
        return method
    return "chebyshev" if hamiltonian.is_hermitian() else "taylor"
