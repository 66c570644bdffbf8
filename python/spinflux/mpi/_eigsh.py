"""The lowest (or highest) eigenpairs of H with the states split over the ranks: a Lanczos
of our own, which takes this rank's rows of H as every other entry does."""

from __future__ import annotations

import math
import numbers
from typing import Any

import _spinflux_mpi as _mpi
import numpy as np
from threadpoolctl import threadpool_limits

import _spinflux
from spinflux._checks import as_state, real_number
from spinflux._hamiltonian import Hamiltonian
from spinflux._sector import Sector, Space
from spinflux.mpi._comm import agreed, communicator, sector_share, threads_per_rank
from spinflux.mpi._states import random_state

_EPS = float(np.finfo(np.float64).eps)


def eigsh(
    hamiltonian: Hamiltonian,
    k: int = 1,
    *,
    sector: Sector | None = None,
    which: str = "SA",
    v0: Any = None,
    ncv: int | None = None,
    maxiter: int | None = None,
    tol: float = 0.0,
    return_eigenvectors: bool = True,
    threads: int | None = None,
    comm: Any = None,
) -> Any:
    """The k lowest (or highest) eigenvalues of a Hermitian H, and their eigenvectors, with
    the states split over the ranks of ``comm``.

    SciPy's ``eigsh`` (ARPACK) cannot take a vector split over processes, so this
    is a Lanczos of its own: a basis of ``ncv`` vectors, each orthogonalised
    against all before it twice (classical Gram-Schmidt), restarted thickly from
    the Ritz vectors nearest the wanted end while the wanted residuals
    ``||H y - theta y||`` exceed ``tol * |theta|``. Every inner product is taken
    over all ranks, so the eigenvalues are the same bits on every rank (and on
    every run with the same rank and thread counts).

    Parameters
    ----------
    hamiltonian : Hamiltonian
        H, Hermitian.
    k : int, default 1
        The number of eigenpairs, 1 <= k < the dimension.
    sector : spinflux.Sector, optional
        A :class:`~spinflux.Sector` (or symmetry block) of H: the eigenpairs of
        H there, each rank holding ``local_range(n, sector=sector)`` of every
        vector; else the full space, as :func:`evolve` splits it.
    which : {"SA", "LA"}, default "SA"
        The smallest (algebraic) eigenvalues, or the largest.
    v0 : array_like, optional
        This rank's chunk of the starting vector; by default the random state
        of seed 0 (:func:`random_state`), so that the result is reproducible.
    ncv : int, optional
        The basis size, k < ncv <= the dimension; default
        ``min(dimension, max(2 k + 1, 20))``.
    maxiter : int, optional
        The most restarts (default ``10 * dimension``, as SciPy's).
    tol : float, default 0
        Relative accuracy of the eigenvalues; 0 is the machine precision.
    return_eigenvectors : bool, default True
        Whether to return the eigenvectors too.
    threads : int or None, default None
        OpenMP threads per rank, as for :func:`evolve`.
    comm : mpi4py.MPI.Comm, optional
        The communicator (default ``COMM_WORLD``).

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        The k eigenvalues in increasing order (float64, the same on every
        rank), and with ``return_eigenvectors`` this rank's chunks of the
        normalised eigenvectors as the k columns of a complex128 array.

    Raises
    ------
    TypeError
        An argument of the wrong type.
    ValueError
        A non-Hermitian H; k, ncv, maxiter, tol or which out of range; v0 of
        the wrong length or zero; an H that leaves the sector.
    RuntimeError
        No convergence within ``maxiter`` restarts (naming how many eigenvalues
        did converge); on every other rank, an argument that fails on one rank.
    """
    comm = communicator(comm)
    space = Space(sector)

    def check() -> tuple[str, float, np.ndarray | None]:
        if not isinstance(hamiltonian, Hamiltonian):
            raise TypeError(f"eigsh needs a spinflux.Hamiltonian, not {type(hamiltonian).__name__}")
        if not hamiltonian.is_hermitian():
            raise ValueError(
                "eigsh needs a Hermitian H (real coefficients after merging equal labels, the "
                "identity's included)"
            )
        if which not in ("SA", "LA"):
            raise ValueError(f"which must be 'SA' or 'LA', got {which!r}")
        accuracy = real_number(tol, "tol")
        if not (accuracy >= 0.0 and math.isfinite(accuracy)):
            raise ValueError(f"tol must be finite and at least 0, got {tol!r}")
        if not isinstance(return_eigenvectors, bool):
            raise TypeError(
                f"return_eigenvectors must be a bool, not {type(return_eigenvectors).__name__}"
            )
        return which, accuracy, None if v0 is None else as_state(v0)

    wanted, accuracy, start = agreed(comm, check)
    if space.sector is not None:
        dimension = space.sector.dimension
        op = sector_share(space.sector._operator(hamiltonian, "the Hamiltonian"), comm)
    else:
        dimension = 2**hamiltonian.num_qubits
        op = _mpi._DistributedOperator(hamiltonian._core_hamiltonian(), comm.py2f())
    count = _count(k, "k", 1, dimension - 1, f"the dimension {dimension}")
    default_ncv = min(dimension, max(2 * count + 1, 20))
    basis = _count(default_ncv if ncv is None else ncv, "ncv", count + 1, dimension, "")
    restarts = _count(10 * dimension if maxiter is None else maxiter, "maxiter", 1, None, "")
    num_threads = threads_per_rank(threads, comm)
    if start is None:
        start = random_state(hamiltonian.num_qubits, 0, comm, sector=space.sector)
    agreed(comm, lambda: _spinflux._check_call(op, len(start)))
    lanczos = _Lanczos(op, num_threads, comm)
    # The basis's products on one BLAS thread: a pool's threads would wake for each of them
    # (costly for a small basis) and take the cores from the operator's OpenMP threads.
    with threadpool_limits(limits=1, user_api="blas"):
        values, vectors = lanczos.run(start, count, wanted, basis, restarts, accuracy)
    return (values, vectors) if return_eigenvectors else values


def _count(value: object, name: str, low: int, high: int | None, what: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}: {value!r}")
    number = int(value)
    if number < low or (high is not None and number > high):
        upper = "" if high is None else f" and at most {high}"
        of = f" ({what})" if what else ""
        raise ValueError(f"{name} must be at least {low}{upper}{of}, got {name} = {number}")
    return number


class _Lanczos:
    """The thick-restart Lanczos on one operator: its products and its inner products over
    all ranks, the small eigenproblems solved on rank 0 and shared."""

    def __init__(self, op: Any, num_threads: int, comm: Any) -> None:
        self.op = op
        self.num_threads = num_threads
        self.comm = comm
        self.restarts = 0

    def inner(self, a: np.ndarray, b: np.ndarray) -> complex:
        value: complex = _spinflux._inner(a, b, self.num_threads, self.op)
        return value

    def norm(self, a: np.ndarray) -> float:
        return math.sqrt(max(self.inner(a, a).real, 0.0))

    def coefficients(self, basis: np.ndarray, w: np.ndarray) -> np.ndarray:
        """basis^dagger w over all ranks: each rank's part in one pass, the parts added in
        rank order (the same bits on every rank)."""
        part = np.conj(basis @ np.conj(w))
        parts = self.comm.allgather(part)
        total: np.ndarray = parts[0].copy()
        for other in parts[1:]:
            total += other
        return total

    def orthogonalise(self, w: np.ndarray, basis: np.ndarray, count: int) -> np.ndarray:
        """w minus its parts along basis[:count] (twice, in place); the coefficients."""
        h = np.zeros(count, dtype=np.complex128)
        for _ in range(2):
            c = self.coefficients(basis[:count], w)
            w -= c @ basis[:count]
            h += c
        return h

    def eigh(self, projected: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The Ritz values and vectors, rank 0's on every rank."""
        pair = np.linalg.eigh(projected) if self.comm.Get_rank() == 0 else None
        theta, s = self.comm.bcast(pair, root=0)
        return np.asarray(theta), np.asarray(s)

    def fresh(self, basis: np.ndarray, count: int, draw: int) -> np.ndarray:
        """A unit vector orthogonal to basis[:count], after an invariant subspace."""
        rng = np.random.default_rng((draw, self.comm.Get_rank()))
        for _ in range(3):
            v = np.empty(basis.shape[1], dtype=np.complex128)
            v.real, v.imag = rng.standard_normal(len(v)), rng.standard_normal(len(v))
            self.orthogonalise(v, basis, count)
            size = self.norm(v)
            if size > 0.0:
                out: np.ndarray = v / size
                return out
        raise RuntimeError("eigsh found no direction outside its basis")  # pragma: no cover

    def run(
        self,
        start: np.ndarray,
        k: int,
        which: str,
        ncv: int,
        restarts: int,
        tol: float,
    ) -> tuple[np.ndarray, np.ndarray]:
        size = self.norm(start)
        if size == 0.0:
            raise ValueError("v0 is the zero vector")
        basis = np.empty((ncv, len(start)), dtype=np.complex128)
        projected = np.zeros((ncv, ncv), dtype=np.complex128)
        basis[0] = start / size
        kept, draws = 0, 0
        accuracy = max(tol, _EPS)
        converged = 0
        for _ in range(restarts):
            residual = np.zeros(len(start), dtype=np.complex128)
            beta = 0.0
            self.restarts += 1
            for j in range(kept, ncv):
                w = _spinflux._apply(self.op, basis[j], self.num_threads)
                scale = self.norm(w)
                h = self.orthogonalise(w, basis, j + 1)
                projected[: j + 1, j] = h
                projected[j, : j + 1] = np.conj(h)
                projected[j, j] = h[j].real
                beta = self.norm(w)
                if j + 1 == ncv:
                    residual = w
                    break
                if beta <= _EPS * scale:
                    # An invariant subspace: go on from a new direction, coupled by 0.
                    draws += 1
                    basis[j + 1] = self.fresh(basis, j + 1, draws)
                    projected[j + 1, : j + 1] = projected[: j + 1, j + 1] = 0.0
                else:
                    basis[j + 1] = w / beta
            theta, s = self.eigh(projected)
            order = np.arange(ncv) if which == "SA" else np.arange(ncv)[::-1]
            errors = beta * np.abs(s[ncv - 1, order])
            bound = accuracy * np.maximum(np.abs(theta[order]), _EPS ** (2.0 / 3.0))
            fine = errors[:k] <= bound[:k]
            converged = int(np.sum(fine))
            if converged == k or beta == 0.0:
                wanted = np.sort(order[:k])
                vectors = (s[:, wanted].T @ basis).T
                return theta[wanted].copy(), np.ascontiguousarray(vectors)
            # Thick restart: the Ritz vectors nearest the wanted end, then the residual's
            # direction, whose products with them the next pass measures.
            kept = min(k + (ncv - k) // 2, ncv - 1)
            keep = order[:kept]
            basis[:kept] = s[:, keep].T @ basis
            projected[:] = 0.0
            projected[np.arange(kept), np.arange(kept)] = theta[keep]
            basis[kept] = residual / beta
        raise RuntimeError(
            f"eigsh did not converge: {converged} of {k} eigenvalues within tol after "
            f"{restarts} restarts (give a larger maxiter or ncv, or a larger tol)"
        )
