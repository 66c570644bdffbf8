"""The symmetry blocks against the U(1) sector and the full space: products and evolution.

Prints tables; checks nothing. Run from the repository root with the module installed in
the current environment:

    python bench/bench_symmetry.py                      # n = 20, 22, 24 on 4 threads
    python bench/bench_symmetry.py --sizes 24 26 --threads 15
    python bench/bench_symmetry.py --only product --sizes 20 22 24

Models: the XXZ ring H = sum_i (X_i X_i+1 + Y_i Y_i+1 + 0.5 Z_i Z_i+1) at Sz = 0 in its
block at momentum 0, even reflection and even flip, against its U(1) sector; the
transverse-field Ising ring H = -sum_i Z_i Z_i+1 - 0.9 sum_i X_i in the same block, against
the full space.

The product table, by the helper built from the core sources (symmetry_parts.cpp), best of
--repeats, the products taking turns:
  D block, D ref   the block's dimension and the reference space's (U(1) sector or full)
  build            the block's basis on --threads threads
  keep             forming the block's entries once, to be kept (n/a: they were not,
                   too large for the default 1 GiB)
  block, free, ref one residual product on --threads threads: in the block with its
                   entries kept (the default where they fit), in the block forming them
                   in every product, in the reference space
  ns/st b, f, r    the same per state of its own space
  ref/block, ref/free
                   how much faster the block's products are than the reference's
  search, find, rest
                   one thread's block product that forms its entries, split: the representative searches of all
                   flipped states, the lookups of their representatives (table: the
                   high-bits table and a branch-free search under it; search: a binary
                   search over all representatives, in the --lookup search row), and the
                   rest (coefficients, characters, norm ratios, sums), as shares

The evolution table: spinflux.evolve(H, psi, theta = 2, rtol = 1e-8) on --threads threads,
best of --repeats, the spaces taking turns, psi the Neel state's part in the block (the
even combination of the two Neel states; the same state in the U(1) sector) for the XXZ
ring, |+...+> (which lies in the block) for the TFIM ring; err the largest difference of
the block's evolution, embedded, from the reference's.

The QuSpin table (when QuSpin is installed): the XXZ ring's block in QuSpin's
spin_basis_1d(n, Nup=n/2, kblock=0, pblock=1, zblock=1, pauli=1) beside ours, equal threads
(OMP_NUM_THREADS set before QuSpin loads): expm_multiply_parallel(H.tocsr(), a=-i theta)
.dot(psi) against spinflux.evolve from the Neel orbit's block state, and
H.eigsh(k=1, which="SA") with QuSpin's matrix complex (c, dtype complex128) and real (r,
float64) against SciPy's eigsh on H.as_linear_operator(sector=block) (c) and on
H.as_linear_operator(sector=block, dtype=numpy.float64) (r, SciPy's real symmetric path;
nan for a tree without it), all with --blas BLAS threads for ARPACK's own work (1 by
default: a larger OpenBLAS pool spins between its short calls on the cores the products
need, which costs both sides several times their time on a loaded machine); the construction of QuSpin's matrix is not timed (that of our
kept entries is, in evolve's first call, and of the operator's); |echo| diff: the
difference of |<psi|psi(theta)>| between the two, E0 diff: the spread of the lowest
energies found.

The large table (--only large, each n in a process of its own): the XXZ ring's two blocks
of the Neel state (k = 0, P = +1, Z = +1 and k = pi, P = -1, Z = -1), their bases, the
kept elements (keep_bytes 16 GiB), the ground state by eigsh on the real operator in the
first, a quench from Neel over times 0, 0.1, ..., 2 in both blocks (its echo recombined
from the blocks' overlaps), and the process's peak memory.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from typing import Any

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _harness


def products(exes: list[tuple[str, str]], args: argparse.Namespace) -> None:
    head = (
        "| tree | model |  n | lookup | D block |   D ref |  build |   keep |  block |   free |"
        "    ref | ns/st b | ns/st f | ns/st r | ref/block | ref/free | search | find | rest |"
    )
    _harness.print_head(head)
    for model in ("xxz", "tfim"):
        for n in args.sizes:
            if model == "tfim" and n > 24:
                continue
            for lookup, (tree, exe) in [
                (lookup, tree_exe)
                for lookup in (("table", "search") if n == args.sizes[-1] else ("table",))
                for tree_exe in exes
            ]:
                out = subprocess.run(
                    [exe, model, str(n), str(args.threads), str(args.repeats), lookup],
                    check=True,
                    capture_output=True,
                    text=True,
                ).stdout
                v = dict(kv.split("=") for kv in out.split())
                db, dr = int(v["block_dim"]), int(v["ref_dim"])
                tb, tf, tr = float(v["block"]), float(v["free"]), float(v["ref"])
                t1 = float(v["free1"])
                search, find = float(v["search1"]), float(v["find1"])
                rest = max(t1 - search - find, 0.0)
                keep = f"{float(v['keep']):6.3f}" if v["kept"] == "1" else "   n/a"
                print(
                    f"| {tree:4} | {model:5} | {n:2} | {lookup:6} | {db:7} | {dr:7} | "
                    f"{float(v['build']):6.3f} | {keep} | {tb:6.4f} | {tf:6.4f} | {tr:6.4f} | "
                    f"{tb / db * 1e9:7.1f} | {tf / db * 1e9:7.1f} | {tr / dr * 1e9:7.2f} | "
                    f"{tr / tb:9.2f} | {tr / tf:8.2f} | {search / t1:6.0%} | "
                    f"{find / t1:4.0%} | {rest / t1:4.0%} |"
                )
    print("(load:", _harness.uptime() + ")")


def evolutions(args: argparse.Namespace) -> None:
    import spinflux

    head = "| model |  n | space  |       D |  time s | ref/block |     err |"
    _harness.print_head(head)
    theta = 2.0
    for model in ("xxz", "tfim"):
        for n in args.sizes:
            if model == "tfim" and n > 24:
                continue
            if model == "xxz":
                H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
                block = spinflux.Sector(n, ones=n // 2, momentum=0, parity=1, flip=1)
                ref = spinflux.Sector(n, ones=n // 2)
                # The Neel state's part in the block (its even combination with the
                # other Neel state), in both spaces.
                psi_b = block.product_state(("01" * n)[:n])
                psi_r = block.embed(psi_b, into=ref)
                embed_ref = ref.embed
            else:
                H = spinflux.ising_chain(n, h=0.9, periodic=True)
                block = spinflux.Sector(n, momentum=0, parity=1, flip=1)
                ref = None
                psi_r = np.full(2**n, 2.0 ** (-n / 2), dtype=complex)
                psi_b = block.project(psi_r)
                embed_ref = None
            spaces = [("block", block, psi_b), ("u1" if ref else "full", ref, psi_r)]
            best = {name: float("inf") for name, _, _ in spaces}
            out = {}
            for _ in range(args.repeats):
                for name, space, psi in spaces:
                    t0 = time.perf_counter()
                    out[name] = spinflux.evolve(H, psi, theta, sector=space, threads=args.threads)
                    best[name] = min(best[name], time.perf_counter() - t0)
            ref_name = spaces[1][0]
            a = block.embed(out["block"])
            b = embed_ref(out[ref_name]) if embed_ref else out[ref_name]
            err = float(np.max(np.abs(a - b)))
            for name, space, _ in spaces:
                dim = space.dimension if space is not None else 2**n
                ratio = best[ref_name] / best[name]
                print(
                    f"| {model:5} | {n:2} | {name:6} | {dim:7} | {best[name]:7.3f} | "
                    f"{ratio:9.2f} | {err:7.1e} |"
                )
    print("(load:", _harness.uptime() + ")")


def quspin_rows(args: argparse.Namespace) -> None:
    """The XXZ ring's block in QuSpin beside ours: evolution and eigsh, equal threads."""
    # Ours first: the core sets its OpenMP threads' wait before QuSpin loads the runtime.
    import spinflux

    try:
        from quspin.basis import spin_basis_1d
        from quspin.operators import hamiltonian
        from quspin.tools.evolution import expm_multiply_parallel
    except ImportError:
        print("(QuSpin is not installed: no comparison with it)")
        return
    from scipy.sparse.linalg import eigsh
    from threadpoolctl import threadpool_limits

    def lowest(operator: Any) -> float:
        # QuSpin's hamiltonian has its own eigsh; ours is SciPy's on a LinearOperator.
        if hasattr(operator, "eigsh"):
            return float(operator.eigsh(k=1, which="SA")[0][0])
        return float(eigsh(operator, k=1, which="SA")[0][0])

    head = (
        "| n  |       D | evolve sf | evolve qs | qs/sf | eigsh sf c | eigsh sf r | eigsh qs c |"
        " eigsh qs r | qs c/sf r | qs r/sf r | qs c/sf c | |echo| diff | E0 diff |"
    )
    _harness.print_head(head)
    theta = 2.0
    for n in args.sizes:
        basis = spin_basis_1d(n, Nup=n // 2, kblock=0, pblock=1, zblock=1, pauli=1)
        bonds = [[1.0, i, (i + 1) % n] for i in range(n)]
        zz = [[0.5, i, (i + 1) % n] for i in range(n)]
        static = [["xx", bonds], ["yy", bonds], ["zz", zz]]
        checks = dict(check_symm=False, check_herm=False, check_pcon=False)
        Hq = hamiltonian(static, [], basis=basis, dtype=np.complex128, **checks)
        Hq_real = hamiltonian(static, [], basis=basis, dtype=np.float64, **checks)
        csr = Hq.tocsr()
        # QuSpin's representative of the Neel orbit is its larger state.
        psi_q = np.zeros(basis.Ns, dtype=complex)
        psi_q[basis.index(int("10" * (n // 2), 2))] = 1.0
        H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
        block = spinflux.Sector(n, ones=n // 2, momentum=0, parity=1, flip=1)
        psi = block.product_state(("01" * n)[:n])
        op = H.as_linear_operator(sector=block, threads=args.threads)
        try:
            op_real = H.as_linear_operator(sector=block, threads=args.threads, dtype=np.float64)
        except TypeError:  # a tree without the real path
            op_real = None
        best = dict.fromkeys(("sf", "qs", "sf c", "sf r", "qs c", "qs r"), float("inf"))
        energies = {}
        runs = {"sf c": op, "sf r": op_real, "qs c": Hq, "qs r": Hq_real}
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            out = spinflux.evolve(H, psi, theta, sector=block, threads=args.threads)
            best["sf"] = min(best["sf"], time.perf_counter() - t0)
            t0 = time.perf_counter()
            out_q = expm_multiply_parallel(csr, a=-1j * theta, dtype=np.complex128).dot(psi_q)
            best["qs"] = min(best["qs"], time.perf_counter() - t0)
            for name, operator in runs.items():
                if operator is None:
                    best[name] = float("nan")
                    continue
                with threadpool_limits(limits=args.blas, user_api="blas"):
                    t0 = time.perf_counter()
                    energies[name] = lowest(operator)
                    best[name] = min(best[name], time.perf_counter() - t0)
        echo = abs(abs(np.vdot(psi, out)) - abs(np.vdot(psi_q, out_q)))
        spread = max(energies.values()) - min(energies.values())
        print(
            f"| {n:2} | {block.dimension:7} | {best['sf']:9.3f} | {best['qs']:9.3f} | "
            f"{best['qs'] / best['sf']:5.2f} | {best['sf c']:10.3f} | {best['sf r']:10.3f} | "
            f"{best['qs c']:10.3f} | {best['qs r']:10.3f} | {best['qs c'] / best['sf r']:9.2f} | "
            f"{best['qs r'] / best['sf r']:9.2f} | {best['qs c'] / best['sf c']:9.2f} | "
            f"{echo:11.1e} | {spread:7.1e} |"
        )
    print("(load:", _harness.uptime() + ")")


def large(args: argparse.Namespace) -> None:
    """The XXZ ring at large n, each n in a process of its own for its peak memory."""
    head = (
        "| n  | D k=0 block | D k=pi block |  basis s |  keep s | kept GB |  eigsh s |"
        "          E0 / n | quench s | echo t=2 | peak GB |"
    )
    _harness.print_head(head)
    for n in args.sizes:
        one = ["--one-large", str(n), "--threads", str(args.threads)]
        one += ["--no-quench"] if args.no_quench else []
        out = subprocess.run(
            [sys.executable, os.path.abspath(__file__), *one],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        print(out.strip().splitlines()[-1])
    print("(load:", _harness.uptime() + ")")


def one_large(n: int, threads: int, quench: bool) -> None:
    """One row of large(): the two blocks of the Neel state (k = 0, P = +1, Z = +1 and
    k = pi, P = -1, Z = -1), the ground state in the first by eigsh on the real operator,
    and a quench from Neel over times 0, 0.1, ..., 2 in both blocks, its echo recombined."""
    import resource

    from scipy.sparse.linalg import eigsh

    import spinflux

    H = spinflux.xxz_chain(n, delta=0.5, periodic=True)
    neel = ("01" * n)[:n]
    times = np.linspace(0.0, 2.0, 21)
    # One block after the other, the first dropped (with its kept elements) before the
    # second is built.
    t_basis = t_quench = 0.0
    kept = 0
    dims, overlaps = [], []
    for m, p in ((0, 1), (n // 2, -1)):
        if m and not quench:
            dims.append(0)
            break
        t0 = time.perf_counter()
        S = spinflux.Sector(n, ones=n // 2, momentum=m, parity=p, flip=p, keep_bytes=2**34)
        t_basis += time.perf_counter() - t0
        dims.append(S.dimension)
        if not m:
            t0 = time.perf_counter()
            op = H.as_linear_operator(sector=S, threads=threads, dtype=np.float64)
            t_keep = time.perf_counter() - t0
            t0 = time.perf_counter()
            E0 = eigsh(op, k=1, which="SA", return_eigenvectors=False)[0]
            t_eig = time.perf_counter() - t0
            del op
        if quench:
            t0 = time.perf_counter()
            run = spinflux.evolve(H, S.product_state(neel), times, sector=S, threads=threads)
            overlaps.append(run.overlaps)
            t_quench += time.perf_counter() - t0
            del run  # it holds the block
        kept += S._operator(H, "the Hamiltonian")._kept_bytes()
        del S
    # <Neel|psi(t)>: half the sum of the two blocks' own overlaps.
    echo = np.abs(sum(overlaps) / 2) ** 2 if quench else np.full(times.size, np.nan)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    print(
        f"| {n:2} | {dims[0]:11} | {dims[1]:12} | {t_basis:8.1f} | {t_keep:7.1f} | "
        f"{kept / 2**30:7.2f} | {t_eig:8.1f} | {E0 / n:15.12f} | {t_quench:8.1f} | "
        f"{echo[-1]:8.2e} | {peak:7.2f} |"
    )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[20, 22, 24])
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", choices=["product", "evolve", "quspin", "large"])
    ap.add_argument(
        "--blas",
        type=int,
        default=1,
        help="BLAS threads for every eigsh (ARPACK's own work), default 1: a larger pool "
        "spins on the cores of the products between its calls",
    )
    ap.add_argument("--one-large", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--no-quench", action="store_true", help="large: the ground state only")
    ap.add_argument(
        "--against",
        metavar="TREE",
        help="a second source tree (say, a worktree of main) whose products are measured "
        "beside this one's, rows taking turns: 'base' against 'this'",
    )
    args = ap.parse_args()
    # QuSpin takes its thread count from the environment when it loads.
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    if args.one_large:
        one_large(args.one_large, args.threads, not args.no_quench)
        return
    print("(load:", _harness.uptime() + ")")
    if args.only in (None, "product"):
        with tempfile.TemporaryDirectory() as tmp:
            trees = [("this", _harness.ROOT)] + ([("base", args.against)] if args.against else [])
            exes = [
                (
                    tree,
                    _harness.build_helper(
                        tmp,
                        root=root,
                        main=os.path.join(_harness.ROOT, "bench/symmetry_parts.cpp"),
                        name=f"symmetry_parts_{tree}",
                    ),
                )
                for tree, root in trees
            ]
            products(exes[::-1], args)
    if args.only in (None, "evolve"):
        evolutions(args)
    if args.only in (None, "quspin"):
        quspin_rows(args)
    if args.only == "large":
        large(args)


if __name__ == "__main__":
    main()
