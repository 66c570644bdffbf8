"""The same evolution with the state vector split over MPI ranks.

Start the program under ``mpirun -np P`` (or ``srun``) with P = 2**k ranks. Rank r
holds the amplitudes whose k most significant index bits equal r, that is the
slice ``local_range(n)`` of the global index range: the leftmost k letters of
every label act on these global qubits, and at least 10 qubits stay on each
rank. Every function here is collective: all ranks of the communicator call it
with the same arguments (their own chunks).

A product exchanges, once per distinct global x part G of the terms, a whole
chunk with rank r ^ G. When all ranks run on one machine, each rank copies its
chunk into an outbox of its own (one chunk more than the propagator's vectors)
that its partners map and read where it is; across machines the chunks go as
messages while the rank's own part of the product runs, and a rank holds those
of up to three partners at a time. The propagators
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
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, TypeVar

import numpy as np
from threadpoolctl import threadpool_limits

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
from spinflux import _evolve
from spinflux._checks import (
    as_state,
    as_states,
    available_cores,
    check_method,
    check_rtol,
    check_times,
    omp_num_threads,
    plan_step,
    resolve_threads,
)
from spinflux._driven import TimeDependentHamiltonian, coefficients_digest, driven_stepper
from spinflux._evolve import resolve_method
from spinflux._hamiltonian import Hamiltonian
from spinflux._imaginary import imaginary_run
from spinflux._kpm import Grid, density_run, spectral_run
from spinflux._measure import check_entropies, check_observables, entropy_of_probabilities
from spinflux._progress import ProgressBar
from spinflux._results import Evolution, check_distinct_names
from spinflux._sector import FULL_SPACE
from spinflux._states import (
    SINGLE_QUBIT,
    kron_product,
    largest_part,
    scale_exponent,
    times_two_to,
)
from spinflux._store import SaveStates, open_run
from spinflux._thermal import ImaginaryEvolution, RankParts, Spectrum, ThermalAverages, thermal_run

# The communicator crosses into the module as its Fortran handle, which only
# means the same communicator when both sides load one MPI library.
if _mpi._library_version() != MPI.Get_library_version():  # pragma: no cover - installation
    raise ImportError(
        "spinflux.mpi and mpi4py use different MPI libraries ("
        f"{_mpi._library_version().splitlines()[0]!r} against "
        f"{MPI.Get_library_version().splitlines()[0]!r}): reinstall mpi4py from source "
        "(pip install --no-binary mpi4py mpi4py) or spinflux against mpi4py's MPI"
    )

T = TypeVar("T")

__all__ = [
    "MPI",
    "density_of_states",
    "evolve",
    "evolve_imaginary",
    "gather",
    "local_range",
    "product_state",
    "random_state",
    "spectral_function",
    "thermal",
]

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
    if set(pattern) <= {"0", "1"}:
        # A basis state: zeros whose pages are never written (the run keeps the initial
        # state for its overlaps, and reading them costs no memory), and at most one 1.
        chunk = np.zeros(1 << (len(pattern) - k), dtype=np.complex128)
        if factor != 0:
            chunk[int(pattern[k:] or "0", 2)] = factor
        return chunk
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
    if threads is not None or omp_num_threads() is not None:
        return resolve_threads(threads)
    # Every core, not the free ones: the other ranks of this job are what keeps
    # the cores busy, and counting them as other programs would cut each
    # rank's team twice.
    count = available_cores()
    node = comm.Split_type(MPI.COMM_TYPE_SHARED)
    try:
        cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
        same = sum(other == cores for other in node.allgather(cores))
    finally:
        node.Free()
    share: int = max(1, count // max(1, same))
    return share


# The most qubits on the smaller side of an entropy's cut: its Gram matrix
# (2^12 x 2^12, 256 MiB) is formed on rank 0.
MAX_ENTROPY_QUBITS = 12


def evolve(
    hamiltonian: Hamiltonian | TimeDependentHamiltonian,
    psi_local: Any,
    t: float | Sequence[float] | np.ndarray,
    *,
    method: str = "auto",
    rtol: float = 1e-8,
    threads: int | None = None,
    max_step: float | None = None,
    progress: bool = False,
    observables: Mapping[str, Hamiltonian] | None = None,
    entropies: Mapping[str, Iterable[int]] | None = None,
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
    hamiltonian : Hamiltonian or TimeDependentHamiltonian
        H, or H(t) stepped as :func:`spinflux.evolve` does (needs ``max_step``).
    psi_local : array_like
        This rank's chunk of the state at time 0 (see :func:`local_range`), or
        of a batch: an array of shape (``len(local_range(n))``, B), one column
        per state.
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
    max_step : float, optional
        For H(t) only, and needed there: the longest Magnus step.
    progress : bool, default False
        Show a progress bar on rank 0 (needs tqdm), as for :func:`spinflux.evolve`.
    observables : mapping of str to Hamiltonian, optional
        ``{name: O}``; adds the global <O> at every time to the result.
    entropies : mapping of str to iterable of int, optional
        ``{name: qubits}``; adds the von Neumann entropy of each subsystem at
        every time, as for :func:`spinflux.evolve`. The smaller side of each
        cut may have at most 12 qubits (2**12 states).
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
        For a single t without observables or entropies, this rank's chunk of
        the final state (one column per state for a batch). Otherwise an
        :class:`~spinflux.Evolution` whose ``state`` is this rank's chunk and
        whose overlaps, Loschmidt echo, observables and entropies are global
        values, the same bits on every rank.

    Raises
    ------
    TypeError
        An argument of the wrong type.
    ValueError
        A bad value, as for :func:`spinflux.evolve`; a chunk of the wrong
        length; a rank count that is not a power of two or leaves fewer than
        10 qubits on each rank; an entropy whose smaller side has more than
        12 qubits.
    KeyboardInterrupt
        Ctrl-C on any rank: the rank that got it raises it, every other rank a
        KeyboardInterrupt naming that rank.
    RuntimeError
        On every other rank, when an argument or the run fails on one rank only
        (a chunk of the wrong shape, an allocation that fails there): that rank
        raises its own error, the others a RuntimeError naming it, instead of
        waiting for it.
    """
    comm = _comm(comm)

    def check() -> tuple[Any, ...]:
        name = check_method(method)
        if not isinstance(hamiltonian, (Hamiltonian, TimeDependentHamiltonian)):
            raise TypeError(
                "spinflux.mpi.evolve needs a spinflux.Hamiltonian or TimeDependentHamiltonian, "
                f"not {type(hamiltonian).__name__}"
            )
        tol = check_rtol(rtol)
        times, single = check_times(t)
        n = hamiltonian.num_qubits
        named = check_observables(observables, n)
        cuts = check_entropies(entropies, n)
        check_distinct_names(named, cuts)
        for key, qubits in cuts.items():
            _smaller_side(qubits, n, key)
        states, batch = as_states(psi_local)
        return name, tol, times, single, named, cuts, states, batch

    name, tol, times, single, named, cuts, states, batch = _agreed(comm, check)
    num_threads = _threads(threads, comm)
    bar = ProgressBar(len(times) * len(states)) if progress and comm.Get_rank() == 0 else None
    # The operators' messages go over a communicator of their own.
    work = comm.Dup()
    try:
        run = _Run(hamiltonian, name, tol, num_threads, max_step, times, named, cuts, work)
        return run.evolve(states, batch, single and observables is None and entropies is None,
                          bar, save, resume, save_states)
    finally:
        if bar is not None:
            bar.close()
        work.Free()


def _agreed(comm: Any, check: Callable[[], T]) -> T:
    """check() on every rank of comm, its failure agreed before any further collective call.

    A rank whose arguments fail raises its own error; every other rank, which would
    otherwise wait for it in the next collective call, raises a RuntimeError naming
    the lowest failing rank and its error.
    """
    error: BaseException | None = None
    try:
        result = check()
    except Exception as err:
        error = err
    notes = comm.allgather(None if error is None else f"{type(error).__name__}: {error}")
    if error is not None:
        raise error
    for rank, note in enumerate(notes):
        if note is not None:
            raise RuntimeError(f"rank {rank} failed: {note}")
    return result


def _smaller_side(qubits: tuple[int, ...], n: int, name: str) -> tuple[int, ...]:
    """The smaller side of the cut between qubits and the rest, or a clear refusal."""
    rest = tuple(q for q in range(n) if q not in qubits)
    side = qubits if len(qubits) <= len(rest) else rest
    if len(side) > MAX_ENTROPY_QUBITS:
        raise ValueError(
            f"entropy {name!r} cuts {n} qubits into {len(qubits)} and {len(rest)}: across MPI "
            f"ranks the smaller side may have at most {MAX_ENTROPY_QUBITS} qubits "
            f"({2**MAX_ENTROPY_QUBITS} states)"
        )
    return side


class _Run:
    """One call of evolve on every rank: the operators, the planned steps, the measurements."""

    def __init__(
        self,
        hamiltonian: Hamiltonian | TimeDependentHamiltonian,
        method: str,
        tol: float,
        num_threads: int,
        max_step: float | None,
        times: np.ndarray,
        named: dict[str, Hamiltonian],
        cuts: dict[str, tuple[int, ...]],
        comm: Any,
    ) -> None:
        self.hamiltonian = hamiltonian
        self.comm = comm
        self.tol = tol
        self.num_threads = num_threads
        self.max_step = max_step
        self.times = times
        self.named = named
        self.cuts = cuts
        self._restricted: dict[int, tuple[Any, Any]] = {}
        if isinstance(hamiltonian, TimeDependentHamiltonian):
            self.op = self.operator(hamiltonian.parts[0][0])
            self.method = resolve_method(method, hamiltonian)
            self.advance = driven_stepper(
                hamiltonian, times, max_step, method, self._driven_propagator, tol, num_threads,
                lambda core, *args: _spinflux._step_plan(self.restrict(core), *args),
            )
        else:
            if max_step is not None:
                raise ValueError(
                    "max_step is for a TimeDependentHamiltonian; this Hamiltonian is constant"
                )
            self.op = self.operator(hamiltonian)
            self.method = resolve_method(method, hamiltonian)
            self.advance = self._constant_stepper()
        self.ops = [self.operator(o) for o in named.values()]

    def operator(self, hamiltonian: Hamiltonian) -> Any:
        """This rank's share of H (collective)."""
        return _mpi._DistributedOperator(hamiltonian._core_hamiltonian(), self.comm.py2f())

    def restrict(self, core: Any) -> Any:
        """This rank's share of a core Hamiltonian built on the way (kept while it lives)."""
        cached = self._restricted.get(id(core))
        if cached is None or cached[0] is not core:
            op = _mpi._DistributedOperator(core, self.comm.py2f())
            if len(self._restricted) > 64:
                self._restricted.clear()
            cached = self._restricted[id(core)] = (core, op)
        return cached[1]

    def _driven_propagator(self, method: str) -> Any:
        propagate = _evolve._PROPAGATORS[method]
        return lambda core, *args: propagate(self.restrict(core), *args)

    def _constant_stepper(self) -> Any:
        steps = np.diff(self.times, prepend=0.0)
        for dt in np.unique(steps):  # every step planned, with the core's checks, first
            plan_step(self.op, float(dt), self.tol, self.method, self.num_threads,
                      _spinflux._step_plan)
        propagate = _evolve._PROPAGATORS[self.method]

        def advance(state: np.ndarray, k: int, report: Any) -> np.ndarray:
            dt = float(steps[k])
            if dt == 0.0:
                return state
            out: np.ndarray = propagate(self.op, state, dt, self.tol, self.num_threads, report)
            return out

        return advance

    def inner(self, a: np.ndarray, b: np.ndarray) -> complex:
        value: complex = _spinflux._inner(a, b, self.num_threads, self.op)
        return value

    def evolve(
        self,
        states: list[np.ndarray],
        batch: bool,
        state_only: bool,
        bar: ProgressBar | None,
        save: str | os.PathLike[str] | None,
        resume: bool,
        save_states: SaveStates,
    ) -> np.ndarray | Evolution:
        comm, times = self.comm, self.times

        def check_lengths() -> None:
            for state in states:
                _spinflux._check_call(self.op, len(state))

        _agreed(comm, check_lengths)
        # Each column is evolved and measured at one exact power-of-two scale on
        # every rank, as spinflux.evolve does: the measurements are ratios, the
        # final state is scaled back. A non-zero unit state has a non-zero norm.
        exponents = [scale_exponent(comm.allreduce(largest_part(s), op=MPI.MAX)) for s in states]
        units = [times_two_to(s, -e) for s, e in zip(states, exponents)]
        norms = [self.inner(u, u).real for u in units]
        for b, norm2 in enumerate(norms):
            if norm2 == 0.0:
                raise ValueError(f"psi[:, {b}] is the zero vector" if batch else
                                 "psi is the zero vector")
        shape = (len(times), len(states))
        overlaps = np.empty(shape, dtype=np.complex128)
        values = np.empty((len(self.ops), *shape), dtype=np.complex128)
        entropy = np.empty((len(self.cuts), *shape), dtype=np.float64)
        finals = list(units)
        run = open_run(
            save, resume=resume, save_states=save_states, hamiltonian=self.hamiltonian,
            states=units, batch=batch, times=times, method=self.method, rtol=self.tol,
            threads=self.num_threads, max_step=self.max_step, observables=self.named,
            entropies={key: list(q) for key, q in self.cuts.items()}, comm=comm,
            coefficients=coefficients_digest(self.advance),
        )
        try:
            start = 0
            if run is not None:
                start = run.restore(overlaps, values, entropy, finals)
                # The file holds states at psi's own scale; the steps run at the unit scale.
                finals = [f if f is u else times_two_to(f, -e)
                          for f, u, e in zip(finals, units, exponents)]
            for index in range(start, len(times) * len(states)):
                b, k = divmod(index, len(times))
                report = None if bar is None else bar.within(index)
                finals[b] = current = self.advance(finals[b], k, report)
                overlaps[k, b] = self.inner(units[b], current) / norms[b]
                if self.ops:
                    n2 = self.inner(current, current).real
                    for i, o in enumerate(self.ops):
                        applied = _spinflux._apply(o, current, self.num_threads)
                        values[i, k, b] = self.inner(current, applied) / n2
                for i, qubits in enumerate(self.cuts.values()):
                    entropy[i, k, b] = self.entropy(current, qubits)
                if run is not None:
                    run.write(index, times_two_to(current, exponents[b]), overlaps[k, b],
                              values[:, k, b], entropy[:, k, b])
            if bar is not None:
                bar.finish()
        finally:
            if run is not None:
                run.close()
        finals = [times_two_to(f, e) for f, e in zip(finals, exponents)]
        # With no step run the result must not be psi's own memory.
        finals = [f.copy() if f is u or f is s else f for f, u, s in zip(finals, units, states)]
        final = np.stack(finals, axis=1) if batch else finals[0]
        if state_only:
            return final

        def column(a: np.ndarray) -> np.ndarray:
            return a if batch else a[:, 0].copy()

        return Evolution(
            times=times,
            state=final,
            overlaps=column(overlaps),
            observables={
                key: column(values[i].real.copy() if o.is_hermitian() else values[i])
                for i, (key, o) in enumerate(self.named.items())
            },
            entropies={key: column(entropy[i]) for i, key in enumerate(self.cuts)},
        )

    def entropy(self, state: np.ndarray, qubits: tuple[int, ...]) -> float:
        """The von Neumann entropy of qubits, the same bits on every rank.

        The Schmidt probabilities are the eigenvalues of the Gram matrix
        G = Psi Psi^dagger of the smaller side S of the cut, Psi the state as a
        matrix with S's states as rows. A rank holds the rows of its global S
        bits and the columns of its global bits of the rest, so the blocks of G
        between its rows and those of the ranks that differ from it in S's
        global bits need their chunks: it exchanges its chunk with each of them
        in turn. Rank 0 adds the blocks up in rank order and finds the
        eigenvalues.
        """
        n = self.hamiltonian.num_qubits
        if not qubits or len(qubits) == n:
            return 0.0
        comm = self.comm
        side = _smaller_side(qubits, n, "")
        k: int = self.op.global_qubits
        local_side = [q - k for q in side if q >= k]
        local_rest = [q - k for q in range(k, n) if q not in side]
        global_mask = sum(1 << (k - 1 - q) for q in side if q < k)
        tensor = state.reshape((2,) * (n - k)).transpose([*local_side, *local_rest])
        rows = np.ascontiguousarray(tensor.reshape(1 << len(local_side), -1))
        rank = comm.Get_rank()
        blocks = []
        delta = 0
        while True:  # every sub-mask of the global S bits, 0 first
            if delta == 0:
                other = rows
            else:
                other = np.empty_like(rows)
                comm.Sendrecv(rows, dest=rank ^ delta, recvbuf=other, source=rank ^ delta)
            with threadpool_limits(limits=1, user_api="blas"):
                blocks.append((rank ^ delta, rows @ other.conj().T))
            delta = (delta - global_mask) & global_mask
            if delta == 0:
                break
        gathered = comm.gather(blocks, root=0)
        value = None
        if rank == 0:
            size = rows.shape[0]
            # The global S bits of a rank number, packed: its block of rows.
            place = [_pext(r, global_mask) * size for r in range(comm.Get_size())]
            gram = np.zeros((size << bin(global_mask).count("1"),) * 2, dtype=np.complex128)
            for r, pieces in enumerate(gathered):
                for partner, block in pieces:
                    top, left = place[r], place[partner]
                    gram[top : top + size, left : left + size] += block
            with threadpool_limits(limits=1, user_api="blas"):
                p = np.linalg.eigvalsh(gram)
            value = entropy_of_probabilities(p, 1.0)
        _meet_without_spinning(comm)
        result: float = comm.bcast(value, root=0)
        return result


# The longest nap of a rank that waits in _meet_without_spinning.
_LONGEST_NAP = 0.01


def _meet_without_spinning(comm: Any) -> None:
    """A barrier in which the waiting ranks nap between tests.

    Open MPI's blocking calls poll without pause: the ranks that wait for rank
    0's eigenvalues (seconds for 2**12 states, on one thread) would each keep a
    core busy, taken from rank 0 or the machine's other work. The naps grow from
    0.1 ms to at most _LONGEST_NAP, a small delay against what they wait for.
    """
    request = comm.Ibarrier()
    nap = 1e-4
    while not request.Test():
        time.sleep(nap)
        nap = min(2 * nap, _LONGEST_NAP)


def _pext(value: int, mask: int) -> int:
    """The bits of value under mask, packed into the low bits (in order)."""
    out, bit = 0, 0
    for position in range(mask.bit_length()):
        if mask >> position & 1:
            out |= (value >> position & 1) << bit
            bit += 1
    return out


# -- imaginary time, thermal averages and spectra ---------------------------------------------


def _rank_parts(n: int, comm: Any) -> RankParts:
    """This rank's share of each Hamiltonian of a call (each made once, collective) and
    its slice of the whole space, over comm."""
    span = local_range(n, comm)
    shares: dict[int, tuple[Hamiltonian, Any]] = {}

    def share(hamiltonian: Hamiltonian) -> Any:
        kept = shares.get(id(hamiltonian))
        if kept is None or kept[0] is not hamiltonian:
            op = _mpi._DistributedOperator(hamiltonian._core_hamiltonian(), comm.py2f())
            kept = shares[id(hamiltonian)] = (hamiltonian, op)
        return kept[1]

    return RankParts(share=share, part=slice(span.start, span.stop))


def _split_call(
    name: str,
    hamiltonian: object,
    psi_local: Any,
    comm: Any,
    run: Callable[[RankParts, Any], T],
) -> T:
    """run(ranks, state) on every rank, once the ranks agree on H's type, on the length of
    each chunk and (for a state) that psi is not zero; the operators' messages go over a
    communicator of their own."""

    def check() -> np.ndarray | None:
        if not isinstance(hamiltonian, Hamiltonian):
            raise TypeError(
                f"spinflux.mpi.{name} needs a spinflux.Hamiltonian, "
                f"not {type(hamiltonian).__name__}"
            )
        return None if psi_local is None else as_state(psi_local)

    state = _agreed(comm, check)
    assert isinstance(hamiltonian, Hamiltonian)
    work = comm.Dup()
    try:
        ranks = _rank_parts(hamiltonian.num_qubits, work)
        if state is not None:
            core = ranks.share(hamiltonian)
            _agreed(comm, lambda: _spinflux._check_call(core, len(state)))
            if not comm.allreduce(bool(np.any(state)), op=MPI.LOR):
                raise ValueError("psi is the zero vector")
        return run(ranks, state)
    finally:
        work.Free()


def _agreed_seed(seed: int | None, comm: Any) -> int | None:
    """The seed every rank draws with: rank 0's fresh entropy for None, so that the ranks
    cut their parts from the same random states."""
    if seed is not None:
        return seed
    fresh = np.random.SeedSequence().entropy if comm.Get_rank() == 0 else None
    agreed: int = comm.bcast(fresh, root=0)
    return agreed


def evolve_imaginary(
    hamiltonian: Hamiltonian,
    psi_local: Any,
    taus: float | Sequence[float] | np.ndarray,
    *,
    rtol: float = 1e-8,
    threads: int | None = None,
    normalize: bool = True,
    observables: Mapping[str, Hamiltonian] | None = None,
    progress: bool = False,
    comm: Any = None,
) -> ImaginaryEvolution:
    """:func:`spinflux.evolve_imaginary` with the state split over the ranks of ``comm``.

    The series and its plans are those of one process; its norms and decay rates are
    taken over all ranks, so the log-norms, energies and observables are global values,
    the same bits on every rank, and agree with one process to rounding.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, Hermitian up to its identity part.
    psi_local : array_like
        This rank's chunk of the state at tau = 0 (see :func:`local_range`).
    taus : float or sequence of float
        Imaginary times, as for :func:`spinflux.evolve_imaginary`.
    rtol, normalize, observables, progress
        As for :func:`spinflux.evolve_imaginary` (the bar on rank 0).
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    spinflux.ImaginaryEvolution
        Its ``state`` is this rank's chunk.

    Raises
    ------
    TypeError, ValueError
        As for :func:`spinflux.evolve_imaginary`; a chunk of the wrong length.
    RuntimeError
        On every other rank, when an argument fails on one rank only.
    """
    comm = _comm(comm)
    num_threads = _threads(threads, comm)
    show = progress and comm.Get_rank() == 0

    def run(ranks: RankParts, state: Any) -> ImaginaryEvolution:
        return imaginary_run(
            hamiltonian, state, taus, rtol=rtol, threads=num_threads, normalize=normalize,
            observables=observables, space=FULL_SPACE, progress=show, ranks=ranks,
        )

    return _split_call("evolve_imaginary", hamiltonian, psi_local, comm, run)


def thermal(
    hamiltonian: Hamiltonian,
    betas: float | Sequence[float] | np.ndarray,
    observables: Mapping[str, Hamiltonian] | None = None,
    *,
    samples: int = 10,
    seed: int | None = None,
    rtol: float = 1e-8,
    threads: int | None = None,
    comm: Any = None,
) -> ThermalAverages:
    """:func:`spinflux.thermal` with each random state split over the ranks of ``comm``.

    Every rank draws the whole random states from the same seed, as one process does,
    and keeps its chunk (for a moment 2**n amplitudes per rank); with the same seed the
    averages agree with one process to rounding, the same bits on every rank. Without a
    seed, rank 0's fresh one is used by all.

    Parameters
    ----------
    hamiltonian, betas, observables, samples, seed, rtol
        As for :func:`spinflux.thermal`.
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    spinflux.ThermalAverages

    Raises
    ------
    TypeError, ValueError
        As for :func:`spinflux.thermal`.
    """
    comm = _comm(comm)
    num_threads = _threads(threads, comm)
    agreed = _agreed_seed(seed, comm)

    def run(ranks: RankParts, _: Any) -> ThermalAverages:
        return thermal_run(
            hamiltonian, betas, observables, samples=samples, seed=agreed, rtol=rtol,
            threads=num_threads, space=FULL_SPACE, ranks=ranks,
        )

    return _split_call("thermal", hamiltonian, None, comm, run)


def spectral_function(
    hamiltonian: Hamiltonian,
    psi_local: Any,
    a: Hamiltonian,
    omegas: Grid,
    *,
    moments: int = 512,
    kernel: str = "jackson",
    threads: int | None = None,
    progress: bool = False,
    comm: Any = None,
) -> Spectrum:
    """:func:`spinflux.spectral_function` with the state split over the ranks of ``comm``.

    The moments come from the recurrence of one process, each summed over all ranks:
    the spectrum is the same bits on every rank and agrees with one process to rounding.

    Parameters
    ----------
    hamiltonian, a, omegas, moments, kernel, progress
        As for :func:`spinflux.spectral_function` (the bar on rank 0).
    psi_local : array_like
        This rank's chunk of psi (see :func:`local_range`).
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    spinflux.Spectrum

    Raises
    ------
    TypeError, ValueError
        As for :func:`spinflux.spectral_function`; a chunk of the wrong length.
    """
    comm = _comm(comm)
    num_threads = _threads(threads, comm)
    show = progress and comm.Get_rank() == 0

    def run(ranks: RankParts, state: Any) -> Spectrum:
        return spectral_run(
            hamiltonian, state, a, omegas, moments=moments, kernel=kernel,
            threads=num_threads, space=FULL_SPACE, progress=show, ranks=ranks,
        )

    return _split_call("spectral_function", hamiltonian, psi_local, comm, run)


def density_of_states(
    hamiltonian: Hamiltonian,
    omegas: Grid,
    *,
    moments: int = 512,
    samples: int = 10,
    seed: int | None = None,
    kernel: str = "jackson",
    threads: int | None = None,
    comm: Any = None,
) -> Spectrum:
    """:func:`spinflux.density_of_states` with each random state split over the ranks.

    The random-phase states are drawn whole on every rank from the same seed, as in
    :func:`thermal`; the spectrum is the same bits on every rank and agrees with one
    process (same seed) to rounding.

    Parameters
    ----------
    hamiltonian, omegas, moments, samples, seed, kernel
        As for :func:`spinflux.density_of_states`.
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    spinflux.Spectrum

    Raises
    ------
    TypeError, ValueError
        As for :func:`spinflux.density_of_states`.
    """
    comm = _comm(comm)
    num_threads = _threads(threads, comm)
    agreed = _agreed_seed(seed, comm)

    def run(ranks: RankParts, _: Any) -> Spectrum:
        return density_run(
            hamiltonian, omegas, moments=moments, samples=samples, seed=agreed, kernel=kernel,
            threads=num_threads, space=FULL_SPACE, ranks=ranks,
        )

    return _split_call("density_of_states", hamiltonian, None, comm, run)
