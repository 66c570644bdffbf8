"""A U(1) sector split over MPI ranks against one process on the same cores.

    python bench/bench_mpi_sector.py [--n 24,26] [--cores 8] [--ranks 2,4] [--repeat 2]
                                     [--messages] [--ghosts]

The XXZ chain (open ends, delta 0.5) at Sz = 0. For each n, runs in turn (side by
side, repeat times): one process with --cores threads on the sector's operator,
then P ranks with --cores/P threads each on the distributed sector operator
(mpirun). Prints the best time of 20 products and of a Chebyshev evolve (t = 2)
of each, the speed of P ranks against the single process (the aim: 0.8), the peak
RSS per rank (which counts the other ranks' pages a rank has read) and the growth
of the proportional set size during the evolve against vectors x 16 B x
dimension / P. --messages adds the ranks without their shared memory (each
product then receives its ghosts as messages).

With --ghosts, only a table of what the ranks' rows reach (numpy, no MPI): for
XXZ chains and rings and a 2-D lattice at Sz = 0, the states a rank needs from the
others ("ghosts", distinct) and the share of its matrix entries that reach them,
for the contiguous split of the ranking the operator uses and for a split by a
hash of the state, P = 2, 4, 16. The machine's other users share the cores, so
only the ratios of one run mean anything.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
from _harness import uptime

# Vectors a Chebyshev run holds per rank: psi, the result, the two recurrence vectors
# (and, for now, the gathered whole input, counted apart).
VECTORS = 4


# ------------------------------------------------------------------ ghosts
def sector_states(n: int, ones: int) -> np.ndarray:
    """The states of n bits with `ones` ones, in increasing order (the sector's ranking)."""
    v = np.arange(1 << n, dtype=np.uint32)
    count = np.zeros(v.shape, dtype=np.uint8)
    for b in range(n):
        count += ((v >> b) & 1).astype(np.uint8)
    return v[count == ones]


def bonds_of(model: str, n: int) -> list[tuple[int, int]]:
    if model == "chain":
        return [(a, a + 1) for a in range(n - 1)]
    if model == "ring":
        return [(a, (a + 1) % n) for a in range(n)]
    lx = 4
    ly = n // lx
    out = []
    for y in range(ly):
        for x in range(lx):
            out.append((x + lx * y, (x + 1) % lx + lx * y))
            out.append((x + lx * y, x + lx * ((y + 1) % ly)))
    return out


def hash_owner(states: np.ndarray, P: int) -> np.ndarray:
    """A rank per state from a multiplicative hash of its bits."""
    h = (states.astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)) & np.uint64(0xFFFFFFFFFFFFFFFF)
    return ((h >> np.uint64(40)) % np.uint64(P)).astype(np.int32)


def ghost_table(sizes: list[tuple[str, int]], ranks: list[int]) -> None:
    print("what a rank's rows reach at Sz = 0: ghosts (distinct states of other ranks) per")
    print("rank, largest over the ranks / (D / P), and the share of entries that are remote")
    print()
    head = f"{'model':>10} {'n':>3} {'D':>10} {'P':>3} {'split':>11} {'ghosts/(D/P)':>13}"
    print(head + f" {'remote entries':>15}")
    for model, n in sizes:
        states = sector_states(n, n // 2)
        D = len(states)
        bonds = bonds_of(model, n)
        splits = {}
        for P in ranks:
            contiguous = (np.arange(D, dtype=np.int64) * P // D).astype(np.int32)
            splits[(P, "contiguous")] = contiguous
            splits[(P, "hash")] = hash_owner(states, P)
        needed = {key: np.zeros((key[0], D), dtype=bool) for key in splits}
        remote = dict.fromkeys(splits, 0)
        entries = 0
        for a, b in bonds:
            ma, mb = np.uint32(1 << (n - 1 - a)), np.uint32(1 << (n - 1 - b))
            flip = ((states & ma) != 0) != ((states & mb) != 0)
            rows = np.nonzero(flip)[0]
            partners = np.searchsorted(states, states[rows] ^ (ma | mb))
            entries += len(rows)
            for key, owner in splits.items():
                mine, theirs = owner[rows], owner[partners]
                far = mine != theirs
                remote[key] += int(np.count_nonzero(far))
                needed[key][mine[far], partners[far]] = True
        for (P, split), need in needed.items():
            worst = int(need.sum(axis=1).max())
            share = remote[(P, split)] / entries
            print(
                f"{model:>10} {n:>3} {D:>10} {P:>3} {split:>11} {worst / (D / P):>13.3f}"
                f" {share:>15.3f}"
            )
        del needed


# ------------------------------------------------------------------ timing
def pss() -> int:
    """This process's proportional set size: pages shared by k processes count 1/k."""
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


# The proportional set size seen as the evolution reports its products.
_PSS: list[int] = [0]


def _track(done: int, total: int) -> None:
    _PSS.append(pss())


def worker(args: argparse.Namespace) -> None:
    import _spinflux
    import spinflux

    n = args.n[0]
    H = spinflux.xxz_chain(n, delta=0.5)
    sector = spinflux.Sector(n, ones=n // 2)
    whole = sector._restrict(H._core_hamiltonian(), "the Hamiltonian")
    D = whole._dimension()
    rng = np.random.default_rng(1)
    op, comm, begin, end = whole, None, 0, D
    if args.distributed:
        import _spinflux_mpi
        from mpi4py import MPI

        comm = MPI.COMM_WORLD
        op = _spinflux_mpi._DistributedSectorOperator(
            whole, comm.py2f(), shared_memory=not args.messages
        )
        begin, end = op.begin, op.end
    psi = rng.normal(size=end - begin) + 1j * rng.normal(size=end - begin)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    pss_base = pss()

    def barrier() -> None:
        if comm is not None:
            comm.Barrier()

    _spinflux._apply(op, psi, args.threads)
    barrier()
    start = time.perf_counter()
    for _ in range(20):
        _spinflux._apply(op, psi, args.threads)
    barrier()
    products = time.perf_counter() - start
    psi /= np.sqrt(
        comm.allreduce(float(np.vdot(psi, psi).real)) if comm else np.vdot(psi, psi).real
    )
    barrier()
    start = time.perf_counter()
    out = _spinflux._evolve_chebyshev(op, psi, 2.0, 1e-8, args.threads, _track)
    barrier()
    evolve = time.perf_counter() - start
    del out
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    pss_peak = max(_PSS)
    pss_peaks = comm.gather(pss_peak - pss_base, root=0) if comm else [pss_peak - pss_base]
    peaks = comm.gather(peak, root=0) if comm else [peak]
    bases = comm.gather(base, root=0) if comm else [base]
    if comm is None or comm.Get_rank() == 0:
        print(
            json.dumps(
                {
                    "products": products,
                    "evolve": evolve,
                    "peak": max(peaks),
                    "base": max(bases),
                    "pss": max(pss_peaks),
                    "pss_base": 0,
                    "D": D,
                    "rows": max(e - b for b, e in (op.ranges if comm else [(0, D)])),
                }
            )
        )


def run(args: argparse.Namespace, n: int, P: int, messages: bool) -> dict[str, float]:
    me = [sys.executable, os.path.abspath(__file__), "--worker", "--n", str(n)]
    me += ["--threads", str(args.cores // P)]
    env = dict(os.environ)
    if P == 1:
        cmd = me
    else:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
        cmd = ["mpirun", "-np", str(P), "--oversubscribe", "--bind-to", "none"]
        cmd += me + ["--distributed"] + (["--messages"] if messages else [])
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        sys.exit(done.stdout + done.stderr)
    line = [x for x in done.stdout.splitlines() if x.startswith("{")][-1]
    result: dict[str, float] = json.loads(line)
    return result


def timing_table(args: argparse.Namespace) -> None:
    print(f"XXZ chain at Sz = 0, {args.cores} cores in all; best of {args.repeat}; {uptime()}")
    print("shared: the vectors in the ranks' shared memory; messages: each product receives the")
    print("ghosts (the other ranks' elements its rows read) from their owners")
    print()
    print(
        f"{'n':>3} {'P':>2} {'thr':>3} {'path':>8} {'20 products s':>14} {'speed':>6}"
        f" {'evolve s':>9} {'speed':>6} {'peak MiB/rank':>14} {'PSS/(4x16BxD/P)':>16}"
    )
    paths = [False, True] if args.messages else [False]
    for n in args.n:
        best: dict[tuple[int, bool], dict[str, float]] = {}
        for _ in range(args.repeat):
            for P in [1, *args.ranks]:
                for messages in paths if P > 1 else [False]:
                    r = run(args, n, P, messages)
                    key = (P, messages)
                    if key not in best:
                        best[key] = r
                    else:
                        for k in ("products", "evolve"):
                            best[key][k] = min(best[key][k], r[k])
        one = best[(1, False)]
        for (P, messages), r in best.items():
            aim = VECTORS * 16 * r["rows"]
            path = "one" if P == 1 else ("messages" if messages else "shared")
            print(
                f"{n:>3} {P:>2} {args.cores // P:>3} {path:>8} {r['products']:>14.3f}"
                f" {one['products'] / r['products']:>6.2f} {r['evolve']:>9.3f}"
                f" {one['evolve'] / r['evolve']:>6.2f} {r['peak'] / 2**20:>14.0f}"
                f" {(r['pss'] - r['pss_base']) / aim:>16.2f}"
            )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", default="24,26")
    ap.add_argument("--cores", type=int, default=8)
    ap.add_argument("--ranks", default="2,4")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--messages", action="store_true")
    ap.add_argument("--ghosts", action="store_true")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--distributed", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.n = [int(x) for x in args.n.split(",")]
    args.ranks = [int(x) for x in args.ranks.split(",")]
    if args.worker:
        worker(args)
    elif args.ghosts:
        sizes = [("chain", 20), ("chain", 24), ("ring", 20), ("ring", 24), ("lattice", 20)]
        sizes += [("lattice", 24), ("chain", 26)]
        ghost_table(sizes, [2, 4, 16])
    else:
        timing_table(args)


if __name__ == "__main__":
    main()
