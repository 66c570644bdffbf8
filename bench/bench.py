"""Speed of the residual product and the propagators against SciPy and QuSpin.

Prints one table; checks nothing. Run from the repository root with the module
installed in the current environment:

    python bench/bench.py                 # products n = 20, 22, 24; evolutions n = 16, 20, 22
    python bench/bench.py --quick         # n = 16, 20 only
    python bench/bench.py --sizes 20,22 --product-sizes 22 --threads 1,16 --only product

Two tables. The product table has one row per instruction-set path the
processor runs (baseline, avx2, avx512):
  prod        one residual product on that path (best of a few), timed by a small
              C++ helper compiled here from the core sources with the module's flags
  loop        the plain loop: clear the output, apply the words one by one
              (PauliWord::apply), timed in the same run, taking turns with the paths
  loop/prod   speed-up of the product over the loop
  limit       32 N bytes (one input read, one output write) at the STREAM triad
              bandwidth measured by the same helper at the same thread count
  x lim       prod / limit
The evolution table:
  evolve, higham, krylov, scipy, quspin
              one evolution psi -> exp(-i theta H) psi, theta = 2, rtol = 1e-8, s
              evolve: spinflux.evolve with its defaults (method "auto": Chebyshev
              here) at the row's thread count, everything it does included
              scipy: SciPy's expm_multiply algorithm on a CSR matrix (built from
              the masks with NumPy, outside the timing), with its tolerance set
              to rtol; single-threaded, so the same time is shown on every row.
              quspin: expm_multiply_parallel(...).dot at the row's thread count
              (OMP_NUM_THREADS), tolerance rtol; construction not timed.
  sp/hi, sp/kr, qs/ev, qs/hi, qs/kr
              speed-ups of evolve / higham / krylov over scipy and over quspin,
              each measured in the same run at the same thread count
  e_ev, e_hi, e_kr, e_sp, e_qs
              |x - x_ref| / |x_ref| in the 2-norm; x_ref is SciPy's result at
              rtol (so e_sp = 0), or with --ref exact SciPy's public
              expm_multiply at its own tolerance 2^-53 (not timed)
  mem_hi, mem_kr
              peak memory of one call (VmHWM after minus VmRSS before, in a
              fresh process) over the arrays the propagator may hold: 3 N complex
              values for Taylor, 5 for Krylov, the result included
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from _harness import (
    MODELS,
    build_helper,
    cases,
    csr_from_masks,
    distinct_x,
    fmt,
    print_head,
    rel_err,
    spinflux_hamiltonian,
    state,
    supported_paths,
    timed,
    triad_bandwidth,
)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THETA = 2.0
RTOL = 1e-8
SEED = 1234


# ----------------------------------------------------------------- models
def scipy_expm(A, psi, tol):
    """SciPy's expm_multiply (Al-Mohy and Higham, algorithm 3.2) with tolerance tol."""
    from scipy.sparse.linalg import _expm_multiply as em

    ident = em._ident_like(A)
    mu = em._trace(A) / float(A.shape[0])
    A = A - mu * ident
    A_1_norm = em._exact_1_norm(A)
    if A_1_norm == 0:
        m_star, s = 0, 1
    else:
        norm_info = em.LazyOperatorNormInfo(A, A_1_norm=A_1_norm, ell=2)
        m_star, s = em._fragment_3_1(norm_info, 1, tol, ell=2)
    return em._expm_multiply_simple_core(A, psi, 1.0, mu, m_star, s, tol)


# ---------------------------------------------------------- subprocess jobs
def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def worker(job):
    """Runs one measurement in this fresh process; prints a JSON line."""
    n, terms = job["n"], MODELS[job["model"]](job["n"])
    psi = state(n)
    if job["kind"] == "memory":
        import _spinflux

        H = spinflux_hamiltonian(terms)
        f = getattr(_spinflux, "_evolve_" + job["propagator"])
        with open("/proc/self/clear_refs", "w") as cr:  # resets VmHWM to the current RSS
            cr.write("5")
        before = _status_kib("VmRSS")
        out = f(H, psi, THETA, RTOL, job["threads"])
        peak = _status_kib("VmHWM")
        del out
        print(json.dumps({"extra_bytes": (peak - before) * 1024}))
    elif job["kind"] == "quspin":
        from quspin.tools.evolution import expm_multiply_parallel

        A = csr_from_masks(n, terms, 1.0)
        op = expm_multiply_parallel(A, a=-1j * THETA)
        op._tol = np.array(RTOL, dtype=op._tol.dtype)  # the same tolerance as ours
        op._calculate_partition()
        t0 = time.perf_counter()
        out = op.dot(psi, tol=RTOL)
        t = time.perf_counter() - t0
        np.save(job["out"], out)
        print(json.dumps({"time": t}))
    elif job["kind"] == "scipy":
        from scipy.sparse.linalg import expm_multiply

        A = csr_from_masks(n, terms, -1j * THETA)
        t0 = time.perf_counter()
        out = scipy_expm(A, psi, RTOL)
        t = time.perf_counter() - t0
        np.save(job["out"], out)
        if job["ref"]:
            # The reference: SciPy at its own tolerance, 2^-53.
            np.save(job["ref"], expm_multiply(A, psi))
        print(json.dumps({"time": t}))


def run_job(job, env=None):
    r = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)],
        capture_output=True,
        text=True,
        env=env,
    )
    if r.returncode != 0:
        return None, r.stderr.strip().splitlines()[-1:] or ["failed"]
    return json.loads(r.stdout.strip().splitlines()[-1]), None


# ---------------------------------------------------------------- helpers
def product_times(exe, terms, threads, reps, paths):
    """Best time of one product per path, the paths taking turns."""
    txt = "".join(f"{c!r} 0.0 {s}\n" for c, s in terms)
    r = subprocess.run(
        [exe, "product", str(threads), str(reps), ",".join(paths)],
        input=txt,
        capture_output=True,
        text=True,
        check=True,
    )
    return dict(zip(paths, (float(v) for v in r.stdout.split())))


def default_evolve(spinflux, H, psi, threads):
    return spinflux.evolve(H, psi, THETA, rtol=RTOL, threads=threads)


def product_table(exe, args, threads, bw, paths):
    """One row per model, size, thread count and instruction-set path."""
    head = (
        f"{'model':8} {'n':>2} {'K':>4} {'thr':>3} {'path':>8} | {'prod ms':>9} {'loop ms':>9} "
        f"{'loop/prod':>9} | {'limit ms':>8} {'x lim':>6}"
    )
    print_head(head)
    for model, n, N, terms in cases(args, args.product_sizes):
        reps = 3 if args.quick else (7 if n <= 22 else 4)
        for t in threads:
            times = product_times(exe, terms, t, reps, ["loop", *paths])
            limit = 32 * N / bw[t]
            for path in paths:
                tp = times[path]
                print(
                    f"{model:8} {n:>2} {len(terms):>4} {t:>3} {path:>8} | {tp * 1e3:9.2f} "
                    f"{times['loop'] * 1e3:9.2f} {times['loop'] / tp:9.1f} | "
                    f"{limit * 1e3:8.2f} {tp / limit:6.2f}",
                    flush=True,
                )


def evolve_table(args, threads, have_quspin, quspin_threads, mem_avail, tmp):
    import _spinflux
    import spinflux

    cores = os.cpu_count() or 1
    head = (
        f"{'model':8} {'n':>2} {'K':>4} {'thr':>3} | {'evolve s':>8} "
        f"{'higham s':>8} {'krylov s':>8} {'scipy s':>8} {'quspin s':>8} | "
        f"{'sp/hi':>6} {'sp/kr':>6} {'qs/ev':>6} {'qs/hi':>6} {'qs/kr':>6} | "
        f"{'e_ev':>7} {'e_hi':>7} {'e_kr':>7} {'e_sp':>7} {'e_qs':>7} | "
        f"{'mem_hi':>6} {'mem_kr':>6}"
    )
    print_head(head)
    for model, n, N, terms in cases(args, args.sizes):
        # our largest need: 5 arrays of N plus psi, with room to spare
        if mem_avail < 7 * 16 * N:
            print(
                f"{model:8} {n:>2} skipped: {7 * 16 * N / 2**30:.1f} GiB needed, "
                f"{mem_avail / 2**30:.1f} GiB available"
            )
            continue
        csr_bytes = N * distinct_x(n, terms) * (16 + (4 if N * distinct_x(n, terms) < 2**31 else 8))
        csr_ok = csr_bytes * 2.5 < min(args.csr_limit_gb * 2**30, mem_avail)
        H = spinflux_hamiltonian(terms)
        H_public = spinflux.Hamiltonian([(s, complex(c)) for c, s in terms])
        psi = state(n)

        ref = x_sp = t_scipy = None
        if csr_ok:
            path, rpath = os.path.join(tmp, "scipy.npy"), os.path.join(tmp, "ref.npy")
            exact = args.ref == "exact"
            res, _err = run_job(
                {
                    "kind": "scipy",
                    "model": model,
                    "n": n,
                    "out": path,
                    "ref": rpath if exact else "",
                }
            )
            if res:
                t_scipy, x_sp = res["time"], np.load(path)
                ref = np.load(rpath) if exact else x_sp
        mem = {}
        for prop in ("higham", "krylov"):
            res, _ = run_job(
                {"kind": "memory", "model": model, "n": n, "propagator": prop, "threads": cores}
            )
            allowed = (3 if prop == "higham" else 5) * 16 * N
            mem[prop] = res["extra_bytes"] / allowed if res else None

        for t in threads:
            # Short runs are repeated (the first also starts the thread team).
            runs = 3 if n <= 20 else 1
            t_ev, x_ev = timed(default_evolve, runs, spinflux, H_public, psi, t)
            t_hi, x_hi = timed(_spinflux._evolve_higham, runs, H, psi, THETA, RTOL, t)
            t_kr, x_kr = timed(_spinflux._evolve_krylov, runs, H, psi, THETA, RTOL, t)
            t_qs = x_qs = None
            if have_quspin and csr_ok and (quspin_threads is None or t in quspin_threads):
                path = os.path.join(tmp, "quspin.npy")
                env = dict(os.environ, OMP_NUM_THREADS=str(t))
                res, _err = run_job({"kind": "quspin", "model": model, "n": n, "out": path}, env)
                if res:
                    t_qs, x_qs = res["time"], np.load(path)
            ratio = lambda a, b: None if a is None or b is None else a / b  # noqa: E731
            print(
                f"{model:8} {n:>2} {len(terms):>4} {t:>3} | {t_ev:8.3f} "
                f"{t_hi:8.3f} {t_kr:8.3f} {fmt(t_scipy, '8.2f', 8)} "
                f"{fmt(t_qs, '8.3f', 8)} | {fmt(ratio(t_scipy, t_hi), '6.1f', 6)} "
                f"{fmt(ratio(t_scipy, t_kr), '6.1f', 6)} {fmt(ratio(t_qs, t_ev), '6.2f', 6)} "
                f"{fmt(ratio(t_qs, t_hi), '6.2f', 6)} "
                f"{fmt(ratio(t_qs, t_kr), '6.2f', 6)} | {fmt(rel_err(x_ev, ref), '7.1e', 7)} "
                f"{fmt(rel_err(x_hi, ref), '7.1e', 7)} {fmt(rel_err(x_kr, ref), '7.1e', 7)} "
                f"{fmt(rel_err(x_sp, ref), '7.1e', 7)} "
                f"{fmt(rel_err(x_qs, ref), '7.1e', 7)} | {fmt(mem['higham'], '6.3f', 6)} "
                f"{fmt(mem['krylov'], '6.3f', 6)}",
                flush=True,
            )
            del x_ev, x_hi, x_kr, x_qs
    print(
        "n/a: not measured (SciPy/QuSpin CSR matrix over --csr-limit-gb, or QuSpin missing). "
        "scipy is single-threaded: its one time is compared with every row."
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="16,20,22", help="sizes of the end-to-end table")
    ap.add_argument("--product-sizes", default="20,22,24", help="sizes of the product table")
    ap.add_argument("--quick", action="store_true", help="n = 16, 20 and fewer repetitions")
    ap.add_argument("--threads", default=None, help="comma-separated; default 1 and all cores")
    ap.add_argument("--models", default="ising,xxz,random4")
    ap.add_argument("--only", choices=("product", "evolve"), default=None, help="print one table")
    ap.add_argument(
        "--csr-limit-gb",
        type=float,
        default=5.0,
        help="skip SciPy and QuSpin where the CSR matrix would exceed this",
    )
    ap.add_argument("--no-quspin", action="store_true")
    ap.add_argument(
        "--quspin-threads",
        default=None,
        help="comma-separated thread counts at which QuSpin runs (default: every row)",
    )
    ap.add_argument(
        "--ref",
        choices=("rtol", "exact"),
        default="rtol",
        help="errors against SciPy at rtol (default) or at its own tolerance 2^-53 (slower)",
    )
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    if args.quick:
        args.sizes = args.product_sizes = "16,20"

    cores = os.cpu_count() or 1
    threads = [int(t) for t in args.threads.split(",")] if args.threads else sorted({1, cores})
    quspin_threads = (
        [int(t) for t in args.quspin_threads.split(",")] if args.quspin_threads else None
    )
    mem_avail = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_AVPHYS_PAGES")
    try:
        import quspin  # noqa: F401

        have_quspin = not args.no_quspin
    except ImportError:
        have_quspin = False

    with tempfile.TemporaryDirectory() as tmp:
        exe = build_helper(tmp)
        paths = supported_paths(exe)
        bw = {t: triad_bandwidth(exe, t) for t in threads}
        print(
            f"# {cores} cores; STREAM triad: "
            + ", ".join(f"{t} thr {bw[t] / 1e9:.1f} GB/s" for t in threads)
            + f"; product paths: {', '.join(paths)}; theta={THETA}, rtol={RTOL}; "
            + f"quspin {'run' if have_quspin else 'not run (--no-quspin or not installed)'}"
        )
        if args.only != "evolve":
            product_table(exe, args, threads, bw, paths)
        if args.only != "product":
            evolve_table(args, threads, have_quspin, quspin_threads, mem_avail, tmp)


if __name__ == "__main__":
    main()
