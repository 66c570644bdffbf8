"""Evolution and products in the Sz = 0 sector of the XXZ chain, against the full space and QuSpin.

Prints tables; checks nothing. Run from the repository root with the module
installed in the current environment:

    python bench/bench_sector.py                  # n = 22, 24; all cores and one thread
    python bench/bench_sector.py --sizes 20 --threads 15
    python bench/bench_sector.py --only small --threads 4   # few ones (or zeros) among many qubits
    python bench/bench_sector.py --only product --sizes 24 --threads 4 --against /work/main

XXZ open chain H = sum_i (X_i X_i+1 + Y_i Y_i+1 + delta Z_i Z_i+1), delta = 0.5,
from the Neel state, theta = 2, rtol = 1e-8.

The evolution table (all cores), one fresh process per measurement, best of
--repeats runs, the three kinds taking turns so that load from elsewhere on
the machine hits them alike:
  sector      spinflux.evolve(H, psi, theta, sector=Sector(n, ones=n/2)), default method
  full        spinflux.evolve(H, psi, theta) in the full space, default method
  quspin      QuSpin's expm_multiply_parallel(...).dot in spin_basis_1d(n, Nup=n/2, pauli=1),
              tolerance rtol, the same thread count (OMP_NUM_THREADS); construction untimed
  full/sec, qs/sec
              speed-ups of the sector evolution
  e_full, e_qs
              max |x - x_sector| over the sector's amplitudes (the full-space result
              projected, QuSpin's result mapped by its basis states)

The product table, one sector product per instruction-set path, timed by the
helper that bench/bench.py builds from the core sources (best of a few):
  prod        the whole residual product in the sector
  stream      32 D bytes (one input read, one output write) at the STREAM triad
              bandwidth of the same helper at the same thread count
  x str       prod / stream
  diag, low, high, cross
              the product of only one part of H, where the time goes: the ZZ diagonal
              (a table over the high part, one over the rows with the ZZ term across
              the halves folded in: streamed), the XX + YY bonds inside the low half of
              the bits (fixed-width rows of gathers inside the block on the lowest bits,
              runs of consecutive elements above), those inside the high half (axpys of
              whole blocks from other blocks), the bond across the halves (axpys of the
              two segments of a block that the top low bit splits it into)

The small-sector table (--only small): sectors with few ones or few zeros of
up to 48 qubits, the same chain and theta, from the basis state with the ones
(or zeros) in the middle of the chain; one fresh process per row:
  s           wall time of Sector(n, ones=k) and the evolution, the operator's set-up
              included (it is what grows with 2^(n/2) when tables cover every half)
  peak MB     the process's peak resident memory (ru_maxrss), the interpreter's included
  |psi|-1     the norm's drift, a check that the evolution ran
Run it once with each build to compare them (the columns do not depend on the build).

With --against TREE the product table is one of two source trees side by side:
the helper built from TREE (A) and from this tree (B) run in turns, --rounds
times each, best of 10 products per run; B/A their ratio.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from _harness import uptime  # noqa: E402

THETA = 2.0
RTOL = 1e-8
DELTA = 0.5


def xxz_terms(n, bonds=None):
    """(coeff, label) of the chain; bonds: which of (x, y, z) per bond, all by default."""
    terms = []
    for i in range(n - 1):
        for letter, c in (("X", 1.0), ("Y", 1.0), ("Z", DELTA)):
            if bonds is not None and not bonds(i, letter):
                continue
            label = ["I"] * n
            label[i] = label[i + 1] = letter
            terms.append((c, "".join(label)))
    return terms


def neel(n):
    return "01" * (n // 2)


def worker(job):
    n, threads = job["n"], job["threads"]
    if job["kind"] == "quspin":
        from quspin.basis import spin_basis_1d
        from quspin.operators import hamiltonian
        from quspin.tools.evolution import expm_multiply_parallel

        basis = spin_basis_1d(n, Nup=n // 2, pauli=1)
        # With pauli=1 QuSpin's "+-" is (X + iY)(X - iY) on the pair, so XX + YY is
        # (1/2)("+-" + "-+") (checked against our matrix in the sector at n = 6).
        pm = [[0.5, i, i + 1] for i in range(n - 1)]
        zz = [[DELTA, i, i + 1] for i in range(n - 1)]
        H = hamiltonian(
            [["+-", pm], ["-+", pm], ["zz", zz]],
            [],
            basis=basis,
            dtype=np.float64,
            check_symm=False,
            check_herm=False,
            check_pcon=False,
        )
        psi = np.zeros(basis.Ns, dtype=np.complex128)
        psi[basis.index(neel(n))] = 1.0
        op = expm_multiply_parallel(H.tocsr(), a=-1j * THETA)
        op._tol = np.array(RTOL, dtype=op._tol.dtype)
        op._calculate_partition()
        t0 = time.perf_counter()
        out = op.dot(psi, tol=RTOL)
        t = time.perf_counter() - t0
        np.save(job["out"], out)
        np.save(job["states"], basis.states)
        print(json.dumps({"time": t}))
        return
    import spinflux

    if job["kind"] == "small":
        import resource

        k = job["k"]
        t0 = time.perf_counter()
        H = spinflux.Hamiltonian([(label, c) for c, label in xxz_terms(n)])
        S = spinflux.Sector(n, ones=k)
        minority, fill = ("1", "0") if 2 * k <= n else ("0", "1")
        m = min(k, n - k)
        start = (n - m) // 2
        pattern = fill * start + minority * m + fill * (n - m - start)
        out = spinflux.evolve(H, S.product_state(pattern), THETA, sector=S, threads=threads)
        t = time.perf_counter() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        print(
            json.dumps(
                {
                    "time": t,
                    "peak_mb": peak,
                    "dim": S.dimension,
                    "drift": float(abs(np.linalg.norm(out) - 1.0)),
                }
            )
        )
        return
    H = spinflux.Hamiltonian([(label, c) for c, label in xxz_terms(n)])
    S = spinflux.Sector(n, ones=n // 2)
    if job["kind"] == "sector":
        psi = S.product_state(neel(n))
        spinflux.evolve(H, psi, 1e-3, sector=S, threads=threads)  # warm up
        t0 = time.perf_counter()
        out = spinflux.evolve(H, psi, THETA, sector=S, threads=threads)
        t = time.perf_counter() - t0
    else:
        psi = spinflux.product_state(neel(n))
        t0 = time.perf_counter()
        full = spinflux.evolve(H, psi, THETA, threads=threads)
        t = time.perf_counter() - t0
        out = S.project(full)
    np.save(job["out"], out)
    print(json.dumps({"time": t}))


def run_job(job, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    r = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)],
        capture_output=True,
        text=True,
        env=env,
    )
    if r.returncode != 0:
        return None, (r.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(r.stdout.strip().splitlines()[-1]), None


def evolve_table(sizes, threads, tmp, have_quspin, repeats):
    print(
        f"\n# evolution, theta = {THETA}, rtol = {RTOL}, {threads} threads, best of {repeats} "
        "(the kinds take turns)"
    )
    print(
        f"{'n':>3} {'D':>10} | {'sector s':>9} {'full s':>9} {'quspin s':>9} | "
        f"{'full/sec':>8} {'qs/sec':>7} | {'e_full':>8} {'e_qs':>8}"
    )
    kinds = ["sector", "full"] + (["quspin"] if have_quspin else [])
    for n in sizes:
        import spinflux

        S = spinflux.Sector(n, ones=n // 2)
        res = {}
        for _ in range(repeats):
            for kind in kinds:
                out = os.path.join(tmp, f"{kind}.npy")
                job = {
                    "kind": kind,
                    "n": n,
                    "threads": threads,
                    "out": out,
                    "states": os.path.join(tmp, "states.npy"),
                }
                r, err = run_job(job, threads)
                if r is None:
                    print(f"# {kind} n={n} failed: {err}")
                    continue
                if kind in res and res[kind][0] <= r["time"]:
                    continue
                x = np.load(out)
                if kind == "quspin":
                    mapped = np.zeros(S.dimension, dtype=np.complex128)
                    mapped[S.index_of(np.load(job["states"]).astype(np.int64))] = x
                    x = mapped
                res[kind] = (r["time"], x)
        ts = {k: v[0] for k, v in res.items()}
        nan = float("nan")
        ref = res["sector"][1] if "sector" in res else None
        err = {
            k: float(np.max(np.abs(v[1] - ref))) if ref is not None else nan for k, v in res.items()
        }
        ratio = {k: ts[k] / ts["sector"] if "sector" in ts else nan for k in ts}
        print(
            f"{n:>3} {S.dimension:>10} | {ts.get('sector', nan):>9.3f} "
            f"{ts.get('full', nan):>9.3f} {ts.get('quspin', nan):>9.3f} | "
            f"{ratio.get('full', nan):>8.2f} {ratio.get('quspin', nan):>7.2f} | "
            f"{err.get('full', nan):>8.1e} {err.get('quspin', nan):>8.1e}",
            flush=True,
        )


SMALL_SECTORS = [(40, 2), (40, 3), (40, 38), (44, 2), (48, 1), (48, 2), (48, 3), (48, 46)]


def small_table(threads, sectors):
    print(
        f"\n# small sectors of many qubits, evolve to theta = {THETA}, {threads} threads, "
        "set-up included"
    )
    print(f"{'n':>3} {'k':>3} {'D':>8} | {'s':>8} {'peak MB':>8} | {'|psi|-1':>8}")
    for n, k in sectors:
        r, err = run_job({"kind": "small", "n": n, "k": k, "threads": threads}, threads)
        if r is None:
            print(f"{n:>3} {k:>3} {'':>8} | failed: {err}", flush=True)
            continue
        print(
            f"{n:>3} {k:>3} {r['dim']:>8} | {r['time']:>8.2f} {r['peak_mb']:>8.0f} | "
            f"{r['drift']:>8.1e}",
            flush=True,
        )


def sector_products(exe, threads, paths, n, terms):
    """{path: seconds} of one residual product of terms in the sector Sz = 0, by the timing
    helper exe (its best of 10)."""
    r = subprocess.run(
        [exe, "sector", str(threads), "10", ",".join(paths), str(n // 2)],
        input="".join(f"{c!r} 0.0 {s}\n" for c, s in terms),
        capture_output=True,
        text=True,
        check=True,
    )
    return dict(zip(paths, (float(v) for v in r.stdout.split())))


def product_table(sizes, thread_counts, exe, paths):
    from bench import triad_bandwidth

    print("\n# one residual product in the sector Sz = 0, best of 10, the paths taking turns")
    print(
        f"{'n':>3} {'D':>10} {'thr':>3} {'path':>8} | {'prod ms':>8} {'stream ms':>9} "
        f"{'x str':>6} | {'diag':>7} {'low':>7} {'high':>7} {'cross':>7}"
    )
    for threads in thread_counts:
        bw = triad_bandwidth(exe, threads)
        for n in sizes:
            half = n // 2  # the low half: bits 0 .. half - 1, letters n - half .. n - 1
            parts = {
                "all": None,
                "diag": lambda i, p: p == "Z",
                # Letter i acts on bit n - 1 - i: bond (i, i+1) lies in the low half
                # when i >= n - half, in the high half when i + 1 < n - half.
                "low": lambda i, p, n=n, h=half: p != "Z" and i >= n - h,
                "high": lambda i, p, n=n, h=half: p != "Z" and i + 1 < n - h,
                "cross": lambda i, p, n=n, h=half: p != "Z" and i + 1 == n - h,
            }
            times = {}
            for name, pick in parts.items():
                times[name] = sector_products(exe, threads, paths, n, xxz_terms(n, pick))
            D = math.comb(n, n // 2)
            stream = 32.0 * D / bw
            for path in paths:
                t = times["all"][path]
                print(
                    f"{n:>3} {D:>10} {threads:>3} {path:>8} | {1e3 * t:>8.2f} "
                    f"{1e3 * stream:>9.2f} {t / stream:>6.2f} | "
                    + " ".join(
                        f"{1e3 * times[p][path]:>7.2f}" for p in ("diag", "low", "high", "cross")
                    )
                )


def product_ab_table(sizes, threads, exe_a, exe_b, paths, rounds):
    print(
        f"\n# one residual product in the sector Sz = 0, A = --against, B = this tree, "
        f"{threads} threads, best of {rounds} runs of 10 taking turns"
    )
    print(f"{'n':>3} {'D':>10} {'thr':>3} {'path':>8} | {'A ms':>8} {'B ms':>8} {'B/A':>5}")
    for n in sizes:
        best = {p: [float("inf"), float("inf")] for p in paths}
        for _ in range(rounds):
            for side, exe in enumerate((exe_a, exe_b)):
                for p, v in sector_products(exe, threads, paths, n, xxz_terms(n)).items():
                    best[p][side] = min(best[p][side], v)
        for p in paths:
            a, b = best[p]
            print(
                f"{n:>3} {math.comb(n, n // 2):>10} {threads:>3} {p:>8} | {1e3 * a:>8.2f} "
                f"{1e3 * b:>8.2f} {b / a:>5.2f}",
                flush=True,
            )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--sizes", default="22,24")
    ap.add_argument("--threads", type=int, default=None, help="all cores by default")
    ap.add_argument("--no-quspin", action="store_true")
    ap.add_argument("--only", choices=["evolve", "product", "small"])
    ap.add_argument(
        "--small",
        default=None,
        help="the small table's sectors, n:k,n:k,... (by default "
        + ",".join(f"{n}:{k}" for n, k in SMALL_SECTORS)
        + ")",
    )
    ap.add_argument("--repeats", type=int, default=3, help="evolutions: best of this many runs")
    ap.add_argument(
        "--against",
        default=None,
        help="another source tree: the product table of both, side by side",
    )
    ap.add_argument("--rounds", type=int, default=5, help="with --against: runs per tree")
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    from bench import build_helper, supported_paths

    sizes = [int(s) for s in args.sizes.split(",")]
    cores = len(os.sched_getaffinity(0))
    threads = args.threads or cores
    try:
        import quspin  # noqa: F401

        have_quspin = not args.no_quspin
    except ImportError:
        have_quspin = False
    print(f"# {uptime()}")
    load = os.getloadavg()
    print(
        f"# {cores} cores; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at start; "
        f"quspin {'run' if have_quspin else 'not run'}"
    )
    with tempfile.TemporaryDirectory() as tmp:
        if args.only in (None, "small"):
            sectors = (
                SMALL_SECTORS
                if args.small is None
                else [tuple(int(v) for v in item.split(":")) for item in args.small.split(",")]
            )
            small_table(threads, sectors)
        if args.only in (None, "evolve"):
            evolve_table(sizes, threads, tmp, have_quspin, args.repeats)
        if args.only in (None, "product") and args.against:
            for side in ("a", "b"):
                os.makedirs(os.path.join(tmp, side))
            exe_a = build_helper(os.path.join(tmp, "a"), root=os.path.abspath(args.against))
            exe_b = build_helper(os.path.join(tmp, "b"))
            product_ab_table(sizes, threads, exe_a, exe_b, supported_paths(exe_b), args.rounds)
        elif args.only in (None, "product"):
            exe = build_helper(tmp)
            paths = supported_paths(exe)
            product_table(sizes, sorted({threads, 1}, reverse=True), exe, paths)
    print(f"# at the end: {uptime()}")


if __name__ == "__main__":
    main()
