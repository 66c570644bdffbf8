"""Entanglement entropies of a state split over the ranks."""

from __future__ import annotations

import time
from typing import Any

import numpy as np
from mpi4py import MPI
from threadpoolctl import threadpool_limits

from spinflux._measure import entropy_of, entropy_of_probabilities
from spinflux._sector import Sector, Space

# The most qubits on the smaller side of an entropy's cut: its Gram matrix
# (2^12 x 2^12, 256 MiB) is formed on rank 0.
MAX_ENTROPY_QUBITS = 12


# The most amplitudes of a sector state gathered on rank 0 for its entropies (2 GiB).
MAX_SECTOR_ENTROPY_DIMENSION = 1 << 27


def check_sector_entropies(sector: Sector, cuts: dict[str, tuple[int, ...]]) -> None:
    """A refusal of entropies in a sector whose states do not fit rank 0 whole."""
    if cuts and sector.dimension > MAX_SECTOR_ENTROPY_DIMENSION:
        name = next(iter(cuts))
        raise ValueError(
            f"entropy {name!r} in {sector._describe()}: across MPI ranks a sector state is "
            f"gathered on rank 0 for its entropies, which takes at most "
            f"{MAX_SECTOR_ENTROPY_DIMENSION} amplitudes"
        )


def sector_entropy(
    state: np.ndarray,
    qubits: tuple[int, ...],
    sector: Sector,
    ranges: list[tuple[int, int]],
    comm: Any,
) -> float:
    """The von Neumann entropy of qubits in this rank's range of a sector state, the ranks
    holding ranges (rank order); the same bits on every rank.

    Rank 0 gathers the whole state and takes its Schmidt values block by block as one
    process does (the same bits as one process for the same state), while the others wait.
    """
    n = sector.num_qubits
    if not qubits or len(qubits) == n:
        return 0.0
    whole = None
    if comm.Get_rank() == 0:
        whole = np.empty(sector.dimension, dtype=np.complex128)
        counts = [e - b for b, e in ranges]
        comm.Gatherv(state, (whole, counts, [b for b, _ in ranges], MPI.C_DOUBLE_COMPLEX), root=0)
    else:
        comm.Gatherv(state, None, root=0)
    value = None
    if whole is not None:
        value = entropy_of(whole, qubits, n, 1.0, Space(sector), 1)
    meet_without_spinning(comm)
    result: float = comm.bcast(value, root=0)
    return result


def smaller_side(qubits: tuple[int, ...], n: int, name: str) -> tuple[int, ...]:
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


def entropy(
    state: np.ndarray, qubits: tuple[int, ...], num_qubits: int, global_count: int, comm: Any
) -> float:
    """The von Neumann entropy of qubits in this rank's chunk of a state split over the
    ranks of comm, its first global_count qubits global; the same bits on every rank.

    The Schmidt probabilities are the eigenvalues of the Gram matrix
    G = Psi Psi^dagger of the smaller side S of the cut, Psi the state as a
    matrix with S's states as rows. A rank holds the rows of its global S
    bits and the columns of its global bits of the rest, so the blocks of G
    between its rows and those of the ranks that differ from it in S's
    global bits need their chunks: it exchanges its chunk with each of them
    in turn. Rank 0 adds the blocks up in rank order and finds the
    eigenvalues.
    """
    n, k = num_qubits, global_count
    if not qubits or len(qubits) == n:
        return 0.0
    side = smaller_side(qubits, n, "")
    local_side = [q - k for q in side if q >= k]
    local_rest = [q - k for q in range(k, n) if q not in side]
    global_mask = sum(1 << (k - 1 - q) for q in side if q < k)
    tensor = state.reshape((2,) * (n - k)).transpose([*local_side, *local_rest])
    rows = np.ascontiguousarray(tensor.reshape(1 << len(local_side), -1))
    gathered = comm.gather(_gram_blocks(rows, global_mask, comm), root=0)
    value = None
    if comm.Get_rank() == 0:
        gram = _gram(gathered, rows.shape[0], global_mask)
        with threadpool_limits(limits=1, user_api="blas"):
            p = np.linalg.eigvalsh(gram)
        value = entropy_of_probabilities(p, 1.0)
    meet_without_spinning(comm)
    result: float = comm.bcast(value, root=0)
    return result


def _gram_blocks(rows: np.ndarray, global_mask: int, comm: Any) -> list[tuple[int, np.ndarray]]:
    """(partner, rows rows_partner^dagger) for this rank and every partner that differs
    from it in the global S bits of global_mask only, exchanging the rows with each."""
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
            return blocks


def _gram(gathered: list[list[tuple[int, np.ndarray]]], size: int, global_mask: int) -> np.ndarray:
    """G from every rank's blocks (rank order), each rank's rows a block of size rows."""
    # The global S bits of a rank number, packed: its block of rows.
    place = [_pext(r, global_mask) * size for r in range(len(gathered))]
    gram = np.zeros((size << bin(global_mask).count("1"),) * 2, dtype=np.complex128)
    for r, pieces in enumerate(gathered):
        for partner, block in pieces:
            top, left = place[r], place[partner]
            gram[top : top + size, left : left + size] += block
    return gram


# The longest nap of a rank that waits in meet_without_spinning.
_LONGEST_NAP = 0.01


def meet_without_spinning(comm: Any) -> None:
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
