"""The same evolution with the state vector split over MPI ranks.

Start the program under ``mpirun -np P`` (or ``srun``) with P = 2**k ranks. Rank r
holds the amplitudes whose k most significant index bits equal r, that is the
slice ``local_range(n)`` of the global index range: the leftmost k letters of
every label act on these global qubits, and at least 10 qubits stay on each
rank. Every function here is collective: all ranks of the communicator call it
with the same arguments (their own chunks).

A product exchanges, once per distinct global x part G of the terms, a whole
chunk with rank r ^ G, in pieces of a fixed size: each rank sends
g * 16 * 2**n / P bytes per product for g distinct global parts.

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
from typing import Any, cast

import numpy as np

try:
    from mpi4py import MPI
except ImportError as err:  # pragma: no cover - depends on the installation
    raise ImportError(
        "spinflux.mpi needs mpi4py and an MPI library: install Open MPI "
        "(Debian: apt-get install libopenmpi-dev openmpi-bin), then pip install 'spinflux[mpi]'"
    ) from err

try:
    import _spinflux_dist as _dist
except ImportError as err:  # pragma: no cover - depends on the installation
    raise ImportError(
        "spinflux.mpi needs the compiled module _spinflux_dist, which is built with spinflux; "
        "reinstall spinflux from source"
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
from spinflux._evolve import Evolution
from spinflux._hamiltonian import Hamiltonian
from spinflux._measure import check_observables
from spinflux._states import (
    SINGLE_QUBIT,
    inner,
    kron_product,
    largest_part,
    scale_exponent,
    times_two_to,
)
from spinflux._store import SaveStates, open_run

__all__ = ["MPI", "evolve", "gather", "local_range", "product_state", "random_state"]

# Amplitudes per exchange piece: two send and two receive buffers of 2 MiB each.
PIECE = 1 << 17


def _comm(comm: Any) -> Any:
    return MPI.COMM_WORLD if comm is None else comm


def _global_qubits(n: int, comm: Any) -> int:
    k: int = _dist._global_qubit_count(n, comm.Get_size())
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
    state /= math.sqrt(_global_inner(state, state, 1, comm).real)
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


def _global_inner(a: np.ndarray, b: np.ndarray, threads: int, comm: Any) -> complex:
    """<a|b> over all ranks: fixed-order local sums added in rank order, on every rank."""
    parts = comm.allgather(inner(a, b, threads))
    total = 0j
    for p in parts:
        total += p
    return total


class _Operator:
    """H split over the ranks: this rank's products, exchanges included."""

    def __init__(self, hamiltonian: Hamiltonian, comm: Any, threads: int) -> None:
        self.comm = comm
        self.threads = threads
        words = [(complex(c), label) for label, c in hamiltonian.terms]
        self.op = _dist._RankOperator(words, comm.Get_size(), comm.Get_rank())
        self.partners: list[int] = list(self.op.partners)
        self.length: int = self.op.chunk_length
        size = min(PIECE, self.length)
        self.send = [np.empty(size, dtype=np.complex128) for _ in range(2)]
        self.recv = [np.empty(size, dtype=np.complex128) for _ in range(2)]

    def remote(self, v: np.ndarray, w: np.ndarray, beta: float | None) -> float | None:
        """w = beta w (0 w without beta) + the other ranks' share of H v; the beta to go on with.

        After the exchanges w holds everything but the local product, which
        then keeps it with beta 1 (exactly); without partners nothing is done
        and beta is returned as it is.
        """
        scale: float | None = 0.0 if beta is None else beta
        for part, partner in enumerate(self.partners):
            self._exchange(part, partner, v, w, scale)
            scale = None
        return beta if not self.partners else 1.0

    def _exchange(
        self, part: int, partner: int, v: np.ndarray, w: np.ndarray, scale: float | None
    ) -> None:
        """Adds H_{r,G} chunk_partner to w (scale w first), piece by piece.

        This rank computes the partner's pieces from its own chunk while the
        previous piece is in flight (two buffers each way).
        """
        pending: list[Any] = []
        previous: tuple[int, int, int] | None = None
        for index, offset in enumerate(range(0, self.length, PIECE)):
            slot = index % 2
            size = min(PIECE, self.length - offset)
            send, recv = self.send[slot][:size], self.recv[slot][:size]
            _dist._partner_rows(self.op, part, v, send, offset, self.threads)
            if previous is not None:
                MPI.Request.Waitall(pending)
                self._add_received(w, previous, scale)
            pending = [
                self.comm.Irecv(recv, source=partner, tag=part),
                self.comm.Isend(send, dest=partner, tag=part),
            ]
            previous = (slot, offset, size)
        if previous is not None:
            MPI.Request.Waitall(pending)
            self._add_received(w, previous, scale)

    def _add_received(
        self, w: np.ndarray, previous: tuple[int, int, int], scale: float | None
    ) -> None:
        slot, offset, size = previous
        _dist._add_piece(w, offset, self.recv[slot][:size], scale, self.threads)

    def apply(self, v: np.ndarray) -> np.ndarray:
        """H v on this rank's chunk, identity part included."""
        w = np.empty_like(v)
        beta = self.remote(v, w, None)
        _dist._local_product(self.op, v, w, beta, self.threads)
        _dist._add_scaled(w, v, complex(self.op.local_identity), self.threads)
        return w


def _chebyshev(
    op: _Operator, core: Any, hamiltonian: Hamiltonian, psi: np.ndarray, theta: float, rtol: float
) -> np.ndarray:
    """exp(-i theta H) psi by the Chebyshev series, with the single-process plan."""
    threads = op.threads
    # The series on any dimension (the single-process step plan may take the
    # dense path of a small space instead).
    series = _spinflux._chebyshev_series(core, theta, rtol, threads)
    K, s = cast(int, series["terms"]), cast(int, series["substeps"])
    c_id = hamiltonian.identity_coeff
    if s == 0:
        out: np.ndarray = psi * np.exp(-1j * theta * c_id)
        return out
    c, a = cast(float, series["center"]), cast(float, series["half_width"])
    coeff = cast(list[complex], series["coefficients"])
    shift = complex(op.op.local_identity) - c_id - c
    result = np.empty_like(psi)
    v = np.empty_like(psi)
    w = np.empty_like(psi)
    for step_index in range(s):
        source = psi if step_index == 0 else result
        np.copyto(v, source)
        np.multiply(source, coeff[0], out=result)
        if K == 1:
            continue
        # v_1 = (R v_0 - c v_0) / a, then
        # v_{k+1} = (2 / a) ((R v_k - (a / 2) v_{k-1}) - c v_k).
        beta = op.remote(v, w, None)
        _dist._chebyshev_term(op.op, v, w, beta, 1.0 / a, shift, result, coeff[1], threads)
        v, w = w, v
        for k in range(2, K):
            beta = op.remote(v, w, -0.5 * a)
            _dist._chebyshev_term(op.op, v, w, beta, 2.0 / a, shift, result, coeff[k], threads)
            v, w = w, v
    return result


def _taylor(
    op: _Operator, core: Any, hamiltonian: Hamiltonian, psi: np.ndarray, theta: float, rtol: float
) -> np.ndarray:
    """exp(-i theta H) psi by the truncated Taylor series, with the single-process plan."""
    threads = op.threads
    plan = _spinflux._step_plan(core, theta, rtol, "taylor", threads)
    c_id = hamiltonian.identity_coeff
    if plan["method"] == "identity":
        out: np.ndarray = psi * np.exp(-1j * theta * c_id)
        return out
    m, s = cast(int, plan["degree"]), cast(int, plan["substeps"])
    q = np.exp(c_id * complex(0.0, -theta) / s)
    shift = complex(op.op.local_identity) - c_id
    x = psi.copy()
    t = np.empty_like(psi)
    w = np.empty_like(psi)
    for _ in range(s):
        np.copyto(t, x)
        prev = math.sqrt(_global_max(_dist._max_abs2(x, threads), op.comm))
        for k in range(1, m + 1):
            z = complex(0.0, -theta) * ((1.0 / s) / k)
            beta = op.remote(t, w, None)
            local = np.array(_dist._taylor_term(op.op, t, w, beta, shift, z, x, threads))
            op.comm.Allreduce(MPI.IN_PLACE, local, op=MPI.MAX)
            term_max, sum_max = float(local[0]), float(local[1])
            t, w = w, t
            cur = math.sqrt(term_max)
            if prev + cur <= _spinflux._UNIT_ROUNDOFF * math.sqrt(sum_max):
                break
            prev = cur
        np.multiply(x, q, out=x)
    return x


def _global_max(value: float, comm: Any) -> float:
    result: float = comm.allreduce(value, op=MPI.MAX)
    return result


_PROPAGATORS = {"chebyshev": _chebyshev, "taylor": _taylor}


def evolve(
    hamiltonian: Hamiltonian,
    psi_local: Any,
    t: float | Sequence[float] | np.ndarray,
    *,
    method: str = "auto",
    rtol: float = 1e-8,
    threads: int | None = None,
    observables: Mapping[str, Hamiltonian] | None = None,
    comm: Any = None,
    save: str | os.PathLike[str] | None = None,
    resume: bool = False,
    save_states: SaveStates = "last",
) -> np.ndarray | Evolution:
    """:func:`spinflux.evolve` with the state split over the ranks of ``comm``.

    The plans are those of the single process, so the result agrees with it
    to rounding, and the same rank and thread counts give the same bits on
    every run.

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, constant.
    psi_local : array_like
        This rank's chunk of the state at time 0 (see :func:`local_range`).
    t : float or sequence of float
        One time or a sequence, walked in order as :func:`spinflux.evolve` does.
    method : {"auto", "chebyshev", "taylor"}, default "auto"
        ``"auto"`` is Chebyshev for a Hermitian H, else Taylor. The Krylov
        method does not run distributed.
    rtol : float, default 1e-8
        Relative accuracy of each step.
    threads : int or None, default None
        OpenMP threads per rank; None follows ``OMP_NUM_THREADS``, else this
        rank's share of the cores it is bound to.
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
        A bad value, as for :func:`spinflux.evolve`; ``method="krylov"``; a
        chunk of the wrong length; a rank count that is not a power of two or
        leaves fewer than 10 qubits on each rank.
    """
    comm = _comm(comm)
    name = check_method(method)
    if not isinstance(hamiltonian, Hamiltonian):
        raise TypeError(
            f"spinflux.mpi.evolve needs a spinflux.Hamiltonian, not {type(hamiltonian).__name__}"
        )
    if name == "auto":
        name = "chebyshev" if hamiltonian.is_hermitian() else "taylor"
    if name not in _PROPAGATORS:
        raise ValueError(
            f"method={name!r} does not run distributed (its inner products would need a "
            "reduction per Lanczos step); use 'chebyshev' (Hermitian H) or 'taylor'"
        )
    tol = check_rtol(rtol)
    num_threads = _threads(threads, comm)
    times, single = check_times(t)
    state = as_state(psi_local)
    op = _Operator(hamiltonian, comm, num_threads)
    if len(state) != op.length:
        raise ValueError(
            f"psi_local has length {len(state)}, but {hamiltonian.num_qubits} qubits over "
            f"{comm.Get_size()} ranks give {op.length} amplitudes per rank"
        )
    named = check_observables(observables, hamiltonian.num_qubits)
    core = hamiltonian._core_hamiltonian()
    steps = np.diff(times, prepend=0.0)
    for dt in np.unique(steps):  # every step planned, with the core's checks, before any work
        plan_step(core, float(dt), tol, name, num_threads)
    propagate = _PROPAGATORS[name]
    ops = {key: _Operator(o, comm, num_threads) for key, o in named.items()}
    # Evolved and measured at one exact power-of-two scale on every rank, as
    # spinflux.evolve does: the measurements are ratios, the final state is
    # scaled back. A non-zero unit state has a non-zero norm.
    psi_state = state
    exponent = scale_exponent(comm.allreduce(largest_part(state), op=MPI.MAX))
    state = times_two_to(state, -exponent)
    norm2 = _global_inner(state, state, num_threads, comm).real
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
            dt = steps[k]
            if dt != 0.0:
                current = propagate(op, core, hamiltonian, current, float(dt), tol)
            overlaps[k] = _global_inner(state, current, num_threads, comm) / norm2
            if ops:
                n2 = _global_inner(current, current, num_threads, comm).real
                for i, o in enumerate(ops.values()):
                    values[i, k] = _global_inner(current, o.apply(current), num_threads, comm) / n2
            if run is not None:
                run.write(k, times_two_to(current, exponent), overlaps[k], values[:, k], ())
    finally:
        if run is not None:
            run.close()
    final = times_two_to(current, exponent)
    if final is psi_state or final is state:  # no step ran: not psi's own memory
        final = final.copy()
    if single and observables is None:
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
