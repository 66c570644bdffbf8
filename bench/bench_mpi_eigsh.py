"""The ground state of the XXZ chain at Sz = 0 across MPI ranks: spinflux.mpi.eigsh against
SciPy's eigsh (ARPACK) on H.as_linear_operator(sector=S) in one process.

    mpirun -np P python bench/bench_mpi_eigsh.py --n 20 22 --threads T

Each rank runs T threads; rank 0 prints one row per n. SciPy runs on rank 0 alone, after the
ranks are done, with P * T threads (the cores the ranks had), unless --no-scipy.
"""

from __future__ import annotations

import argparse
import os
import time

import scipy.sparse.linalg

import spinflux
from spinflux import mpi


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, nargs="+", default=[20, 22])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--no-scipy", action="store_true")
    args = parser.parse_args()
    comm = mpi.MPI.COMM_WORLD
    size, rank = comm.Get_size(), comm.Get_rank()
    if rank == 0:
        print(f"# load averages: {os.getloadavg()}")
        print(f"{'n':>3} {'dim':>9} {'P':>2} {'T':>2} {'eigsh s':>8} {'scipy s':>8} {'|dE|':>9}")
    for n in args.n:
        H = spinflux.xxz_chain(n, delta=0.8, periodic=True)
        S = spinflux.Sector(n, ones=n // 2)
        comm.Barrier()
        start = time.perf_counter()
        ours = mpi.eigsh(H, 1, sector=S, threads=args.threads, return_eigenvectors=False)
        comm.Barrier()
        elapsed = time.perf_counter() - start
        if rank != 0:
            continue
        theirs, seconds = float("nan"), float("nan")
        if not args.no_scipy:
            op = H.as_linear_operator(sector=S, threads=size * args.threads)
            start = time.perf_counter()
            theirs = float(scipy.sparse.linalg.eigsh(op, k=1, which="SA")[0][0])
            seconds = time.perf_counter() - start
        row = f"{n:>3} {S.dimension:>9} {size:>2} {args.threads:>2} {elapsed:>8.2f} {seconds:>8.2f}"
        print(f"{row} {abs(float(ours[0]) - theirs):>9.1e}", flush=True)


if __name__ == "__main__":
    main()
