"""The same evolution with the state vector split over MPI ranks.

Start the program under ``mpirun -np P`` (or ``srun``) with P = 2**k ranks. Rank r
holds the amplitudes whose k most significant index bits equal r, that is the
slice ``local_range(n)`` of the global index range: the leftmost k letters of
every label act on these global qubits, and at least 10 qubits stay on each
rank. Every function here is collective: all ranks of the communicator call it
with the same arguments (their own chunks).

A product exchanges, once per distinct global x part G of the terms, a whole
chunk with rank r ^ G: each rank sends and receives g * 16 * 2**n / P bytes
per product for g distinct global parts, while its own part of the product
runs, and holds the chunks of up to two partners at a time. The propagators
are those of one process (``spinflux.evolve``), run on this rank's share of H;
their norms, inner products and stopping decisions are taken over all ranks.

Examples
--------
>>> import spinflux
>>> from spinflux import mpi
>>> H = spinflux.ising_chain(16, h=1.0, periodic=True)
>>> psi = mpi.product_state("+" * 16)          # this rank's chunk
>>> result = mpi.evolve(H, psi, [0.5, 1.0], observables={"H": H})
>>> result.overlaps.shape, result["H"].shape   # global values, the same on every rank
((2,), (2,))
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

try:
    from mpi4py import MPI
except ImportError as err:  # pragma: no cover - depends on the installation
    raise ImportError(
        "spinflux.mpi needs mpi4py and an MPI library: install Open MPI "
        "(Debian: apt-get install libopenmpi-dev openmpi-bin), then pip install 'spinflux[mpi]'"
    ) from err

try:
    import _spinflux_mpi as _mpi
except ImportError as err:  # pragma: no cover - depends on the installation
    raise ImportError(
        "spinflux.mpi needs the compiled module _spinflux_mpi, which is built with spinflux "
        "when CMake finds an MPI library: install Open MPI (Debian: apt-get install "
        "libopenmpi-dev openmpi-bin), then reinstall spinflux from source"
    ) from err

import _spinflux
from spinflux._checks import (
    as_state,
    check_method,
    check_rtol,
    check_times,
    plan_step,
    resolve_threads,
)
from spinflux._evolve import Evolution, resolve_method
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_observables
from spinflux._progress import ProgressBar
from spinflux._states import (
    SINGLE_QUBIT,
    kron_product,
    largest_part,
    scale_exponent,
    times_two_to,
)
from spinflux._store import SaveStates, open_run

# The communicator crosses into the module as its Fortran handle, which only
# means the same communicator when both sides load one MPI library.
if _mpi._library_version() != MPI.Get_library_version():  # pragma: no cover - installation
    raise ImportError(
        "spinflux.mpi and mpi4py use different MPI libraries ("
        f"{_mpi._library_version().splitlines()[0]!r} against "
        f"{MPI.Get_library_version().splitlines()[0]!r}): reinstall mpi4py from source "
        "(pip install --no-binary mpi4py mpi4py) or spinflux against mpi4py's MPI"
    )

__all__ = ["MPI", "evolve", "gather", "local_range", "product_state", "random_state"]

def _comm(comm: Any) -> Any:
    return MPI.COMM_WORLD if comm is None else comm


def _global_qubits(n: int, comm: Any) -> int:
    k: int = _mpi._global_qubit_count(n, comm.Get_size())
    return k


def local_range(n: int, comm: Any = None) -> range:
    """The global indices of the amplitudes this rank holds for n qubits.

    Parameters
    ----------
    n : int
        The number of qubits.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    range
        ``range(r * 2**n / P, (r + 1) * 2**n / P)`` on rank r of P.

    Raises
    ------
    ValueError
        P is not a power of two, or fewer than 10 qubits would stay on each
        rank.
    """
    comm = _comm(comm)
    k = _global_qubits(n, comm)
    size = 2 ** (n - k)
    start = comm.Get_rank() * size
    return range(start, start + size)


def product_state(pattern: str, comm: Any = None) -> np.ndarray:
    """This rank's chunk of ``spinflux.product_state(pattern)``.

    Parameters
    ----------
    pattern : str
        One of ``0``, ``1``, ``+`` and ``-`` per qubit, leftmost the most
        significant bit.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    numpy.ndarray
        complex128, the amplitudes of ``local_range(len(pattern))``.

    Raises
    ------
    TypeError
        ``pattern`` is not a str.
    ValueError
        ``pattern`` is empty or has another character; or the rank count
        does not fit the number of qubits (see :func:`local_range`).
    """
    comm = _comm(comm)
    if not isinstance(pattern, str):
        raise TypeError(f"product_state needs a str, not {type(pattern).__name__}")
    bad = sorted(set(pattern) - set(SINGLE_QUBIT))
    if bad or not pattern:
        raise ValueError(
            f"product_state({pattern!r}) needs characters from 0, 1, + and -, one per qubit"
        )
    k = _global_qubits(len(pattern), comm)
    r = comm.Get_rank()
    factor = 1.0 + 0j
    for i, char in enumerate(pattern[:k]):
        factor *= SINGLE_QUBIT[char][(r >> (k - 1 - i)) & 1]
    return kron_product(pattern[k:], np.full(1, factor, dtype=np.complex128))


# Amplitudes drawn per seeded block: the state does not depend on the rank count.
_RANDOM_BLOCK = 1 << 12


def random_state(n: int, seed: int, comm: Any = None) -> np.ndarray:
    """This rank's chunk of a normalised random state with Gaussian amplitudes.

    Blocks of 4096 amplitudes are drawn from ``numpy.random.default_rng((seed, block))``,
    so the state is the same for every rank count (up to the rounding of its norm).

    Parameters
    ----------
    n : int
        The number of qubits.
    seed : int
        The seed; the same seed gives the same global state.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    numpy.ndarray
        complex128, the amplitudes of ``local_range(n)``.

    Raises
    ------
    ValueError
        The rank count does not fit the number of qubits (see
        :func:`local_range`).
    """
    comm = _comm(comm)
    span = local_range(n, comm)
    blocks = range(span.start // _RANDOM_BLOCK, -(-span.stop // _RANDOM_BLOCK))
    state = np.empty(len(span), dtype=np.complex128)
    for b in blocks:
        lo, hi = max(b * _RANDOM_BLOCK, span.start), min((b + 1) * _RANDOM_BLOCK, span.stop)
        draw = np.random.default_rng((seed, b)).standard_normal((_RANDOM_BLOCK, 2))
        part = draw[lo - b * _RANDOM_BLOCK : hi - b * _RANDOM_BLOCK]
        state[lo - span.start : hi - span.start] = part[:, 0] + 1j * part[:, 1]
    parts = comm.allgather(_spinflux._inner(state, state, 1).real)
    state /= math.sqrt(sum(parts))
    return state


def gather(psi_local: Any, comm: Any = None, root: int = 0) -> np.ndarray | None:
    """The whole state on rank ``root``, for small n.

    Parameters
    ----------
    psi_local : array_like
        This rank's chunk.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    root : int, default 0
        The rank that receives the state.

    Returns
    -------
    numpy.ndarray or None
        The 2**n amplitudes on ``root``, None on the other ranks.

    Raises
    ------
    TypeError, ValueError
        ``psi_local`` is not a vector of numbers, or has a non-finite
        amplitude.
    """
    comm = _comm(comm)
    chunk = as_state(psi_local)
    out = None
    if comm.Get_rank() == root:
        out = np.empty(len(chunk) * comm.Get_size(), dtype=np.complex128)
    comm.Gather(chunk, out, root=root)
    return out


def _threads(threads: object, comm: Any) -> int:
    """resolve_threads, except that None shares the cores among the ranks bound to them.

    Ranks started without binding (``mpirun --bind-to none``) see the same
    cores; without OMP_NUM_THREADS each then takes its share of them.
    """
    count = resolve_threads(threads)
    if threads is not None or os.environ.get("OMP_NUM_THREADS"):
        return count
    node = comm.Split_type(MPI.COMM_TYPE_SHARED)
    try:
        cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
        same = sum(other == cores for other in node.allgather(cores))
    finally:
        node.Free()
    share: int = max(1, count // max(1, same))
    return share


def _operator(hamiltonian: Hamiltonian, comm: Any) -> Any:
    """This rank's share of H over comm (collective)."""
    words = [(complex(c), label) for label, c in hamiltonian.terms]
    return _mpi._DistributedOperator(words, comm.py2f())


_PROPAGATORS = {
    "chebyshev": _mpi._evolve_chebyshev,
    "krylov": _mpi._evolve_krylov,
    "taylor": _mpi._evolve_higham,
}


def evolve(
    hamiltonian: Hamiltonian,
    psi_local: Any,
    t: float | Sequence[float] | np.ndarray,
    *,
    method: str = "auto",
    rtol: float = 1e-8,
    threads: int | None = None,
    progress: bool = False,
    observables: Mapping[str, Hamiltonian] | None = None,
    comm: Any = None,
    save: str | os.PathLike[str] | None = None,
    resume: bool = False,
    save_states: SaveStates = "last",
) -> np.ndarray | Evolution:
    """:func:`spinflux.evolve` with the state split over the ranks of ``comm``.

    The propagators and their plans are those of the single process, so the
    result agrees with it to rounding, and the same rank and thread counts give
    the same bits on every run. Ctrl-C (or an exception from the progress bar)
    on any rank stops every rank after the same product of H with a state.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, constant.
    psi_local : array_like
        This rank's chunk of the state at time 0 (see :func:`local_range`).
    t : float or sequence of float
        One time or a sequence, walked in order as :func:`spinflux.evolve` does.
    method : {"auto", "chebyshev", "krylov", "taylor"}, default "auto"
        The propagator, as for :func:`spinflux.evolve`: ``"auto"`` is
        Chebyshev for a Hermitian H, else Taylor.
    rtol : float, default 1e-8
        Relative accuracy of each step.
    threads : int or None, default None
        OpenMP threads per rank; None follows ``OMP_NUM_THREADS``, else this
        rank's share of the cores it is bound to.
    progress : bool, default False
        Show a progress bar on rank 0 (needs tqdm), as for :func:`spinflux.evolve`.
    observables : mapping of str to Hamiltonian, optional
        ``{name: O}``; adds the global <O> at every time to the result.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).
    save : str or os.PathLike, optional
        A results file, as for :func:`spinflux.evolve`: rank 0 writes the
        results, each rank its chunks of the states (into that file when h5py
        was built with MPI, else into ``save`` + ``".rank{r}of{P}"``).
    resume : bool, default False
        Continue the run saved in ``save``; it needs the same number of ranks.
    save_states : {"last", "all"} or int, default "last"
        Which states the file keeps, as for :func:`spinflux.evolve`.

    Returns
    -------
    numpy.ndarray or spinflux.Evolution
        For a single t without observables, this rank's chunk of the final
        state. Otherwise an :class:`~spinflux.Evolution` whose ``state`` is
        this rank's chunk and whose overlaps, Loschmidt echo and observables
        are global values, the same bits on every rank.

    Raises
    ------
    TypeError
        An argument of the wrong type (a :class:`~spinflux.TimeDependentHamiltonian`
        among them).
    ValueError
        A bad value, as for :func:`spinflux.evolve`; a chunk of the wrong
        length; a rank count that is not a power of two or leaves fewer than
        10 qubits on each rank.
    KeyboardInterrupt
        Ctrl-C on any rank: the rank that got it raises it, every other rank a
        KeyboardInterrupt naming that rank.
    """
    comm = _comm(comm)
    name = check_method(method)
    if not isinstance(hamiltonian, Hamiltonian):
        raise TypeError(
            f"spinflux.mpi.evolve needs a spinflux.Hamiltonian, not {type(hamiltonian).__name__}"
        )
    name = resolve_method(name, hamiltonian)
    tol = check_rtol(rtol)
    num_threads = _threads(threads, comm)
    times, single = check_times(t)
    state = as_state(psi_local)
    named = check_observables(observables, hamiltonian.num_qubits)
    bar = ProgressBar(len(times)) if progress and comm.Get_rank() == 0 else None
    # The operators' messages go over a communicator of their own.
    work = comm.Dup()
    try:
        return _evolve(hamiltonian, state, times, single, name, tol, num_threads, bar, named,
                       observables is None, work, save, resume, save_states)
    finally:
        if bar is not None:
            bar.close()
        work.Free()


def _evolve(
    hamiltonian: Hamiltonian,
    state: np.ndarray,
    times: np.ndarray,
    single: bool,
    name: str,
    tol: float,
    num_threads: int,
    bar: ProgressBar | None,
    named: dict[str, Hamiltonian],
    state_only: bool,
    comm: Any,
    save: str | os.PathLike[str] | None,
    resume: bool,
    save_states: SaveStates,
) -> np.ndarray | Evolution:
    op = _operator(hamiltonian, comm)
    _mpi._check_call(op, len(state))
    steps = np.diff(times, prepend=0.0)
    for dt in np.unique(steps):  # every step planned, with the core's checks, before any work
        plan_step(op, float(dt), tol, name, num_threads, _mpi._step_plan)
    propagate = _PROPAGATORS[name]
    ops = {key: _operator(o, comm) for key, o in named.items()}
    # Evolved and measured at one exact power-of-two scale on every rank, as
    # spinflux.evolve does: the measurements are ratios, the final state is
    # scaled back. A non-zero unit state has a non-zero norm.
    psi_state = state
    exponent = scale_exponent(comm.allreduce(largest_part(state), op=MPI.MAX))
    state = times_two_to(state, -exponent)
    norm2 = _mpi._inner(op, state, state, num_threads).real
    if norm2 == 0.0:
        raise ValueError("psi is the zero vector")
    overlaps = np.empty(len(times), dtype=np.complex128)
    values = np.empty((len(ops), len(times)), dtype=np.complex128)
    run = open_run(
        save, resume=resume, save_states=save_states, hamiltonian=hamiltonian, states=[state],
        batch=False, times=times, method=name, rtol=tol, threads=num_threads, max_step=None,
        observables=named, entropies={}, comm=comm,
    )
    current, start = state, 0
    try:
        if run is not None:
            reached = [state]
            start = run.restore(
                overlaps[:, None], values[:, :, None], np.empty((0, len(times), 1)), reached
            )
            # The file holds states at psi's own scale; the steps run at the unit scale.
            if reached[0] is not state:
                current = times_two_to(reached[0], -exponent)
        for k in range(start, len(steps)):
            dt = float(steps[k])
            if dt != 0.0:
                report = None if bar is None else bar.within(k)
                current = propagate(op, current, dt, tol, num_threads, report)
            overlaps[k] = _mpi._inner(op, state, current, num_threads) / norm2
            if ops:
                n2 = _mpi._inner(op, current, current, num_threads).real
                for i, o in enumerate(ops.values()):
                    applied = _mpi._apply(o, current, num_threads)
                    values[i, k] = _mpi._inner(op, current, applied, num_threads) / n2
            if run is not None:
                run.write(k, times_two_to(current, exponent), overlaps[k], values[:, k], ())
        if bar is not None:
            bar.finish()
    finally:
        if run is not None:
            run.close()
    final = times_two_to(current, exponent)
    if final is psi_state or final is state:  # no step ran: not psi's own memory
        final = final.copy()
    if single and state_only:
        return final
    return Evolution(
        times=times,
        state=final,
        overlaps=overlaps,
        observables={
            key: (values[i].real.copy() if named[key].is_hermitian() else values[i])
            for i, key in enumerate(named)
        },
    )
