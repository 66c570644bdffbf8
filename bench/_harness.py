"""What the benchmarks share: the models, states and sparse matrices they measure,
workers run in fresh processes (this interpreter's module and, with --compare, another's),
cores kept busy, the machine's load, table cells, and the timing helper built from the
core's sources."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEED = 1234


# ----------------------------------------------------------------- models
def _word(n, letters):
    return "".join(letters.get(k, "I") for k in range(n))


def ising(n, J=1.0, h=0.9):
    """Transverse-field Ising chain, open ends."""
    terms = []
    for k in range(n):
        if k + 1 < n:
            terms.append((J, _word(n, {k: "Z", k + 1: "Z"})))
        terms.append((h, _word(n, {k: "X"})))
    return terms


def xxz(n, delta=0.5):
    """XXZ Heisenberg chain, open ends."""
    terms = []
    for k in range(n - 1):
        for letter, c in (("X", 1.0), ("Y", 1.0), ("Z", delta)):
            terms.append((c, _word(n, {k: letter, k + 1: letter})))
    return terms


def random4(n, count=200, seed=7):
    """Random 4-local Pauli sum with real coefficients."""
    rng = np.random.default_rng(seed)
    terms = []
    for _ in range(count):
        sites = rng.choice(n, 4, replace=False)
        terms.append(
            (float(rng.normal()), _word(n, {int(s): "XYZ"[rng.integers(3)] for s in sites}))
        )
    return terms


MODELS = {"ising": ising, "xxz": xxz, "random4": random4}


def model(name: str, n: int):
    import spinflux

    if name == "ising":
        return spinflux.ising_chain(n, h=0.9, periodic=True), "+" * n
    return spinflux.xxz_chain(n, delta=0.5, periodic=True), ("01" * n)[:n]


def masks(n, string):
    x = z = 0
    ny = 0
    for k, c in enumerate(string):
        bit = 1 << (n - 1 - k)
        if c in "XY":
            x |= bit
        if c in "ZY":
            z |= bit
        ny += c == "Y"
    return x, z, 1j**ny


def distinct_x(n, terms):
    return len({masks(n, s)[0] for _, s in terms})


def csr_from_masks(n, terms, scale):
    """scale * H as a CSR matrix, one stored entry per row for each distinct x mask."""
    import scipy.sparse as sp

    N = 1 << n
    j = np.arange(N, dtype=np.int64)
    by_x = {}
    for c, s in terms:
        x, z, phase = masks(n, s)
        col = j ^ x
        sign = 1.0 - 2.0 * (np.bitwise_count(col & z) & 1)
        v = by_x.setdefault(x, np.zeros(N, dtype=np.complex128))
        v += (scale * c * phase) * sign
    xs = np.array(sorted(by_x), dtype=np.int64)
    D = len(xs)
    idx_dtype = np.int32 if N * D < 2**31 else np.int64
    indices = np.empty((N, D), dtype=idx_dtype)
    data = np.empty((N, D), dtype=np.complex128)
    for d, x in enumerate(xs):
        indices[:, d] = j ^ x
        data[:, d] = by_x[int(x)]
    del by_x
    indptr = np.arange(0, N * D + 1, D, dtype=idx_dtype)
    A = sp.csr_matrix((data.ravel(), indices.ravel(), indptr), shape=(N, N))
    A.sort_indices()
    return A


def state(n):
    rng = np.random.default_rng(SEED)
    psi = rng.normal(size=1 << n) + 1j * rng.normal(size=1 << n)
    return psi / np.linalg.norm(psi)


def core_of(H):
    """The core module's Hamiltonian of a spinflux.Hamiltonian, built from its terms."""
    import _spinflux

    return _spinflux._Hamiltonian([_spinflux._PauliWord(complex(c), s) for s, c in H.terms])


def spinflux_hamiltonian(terms):
    import _spinflux

    return _spinflux._Hamiltonian([_spinflux._PauliWord(complex(c), s) for c, s in terms])


def cases(args, sizes):
    """(model, n, N, terms) for every model of --models and every size."""
    for model in args.models.split(","):
        for n in [int(v) for v in sizes.split(",")]:
            yield model, n, 1 << n, MODELS[model](n)


# ---------------------------------------------------------- fresh processes
def parse(ap, worker):
    """The arguments, with --threads and --compare added; None after running the worker."""
    ap.add_argument("--threads", default=None, help="comma-separated; default 1 and all cores")
    ap.add_argument("--compare", default=None, help="another Python whose module to measure")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return None
    return args


def thread_counts(args):
    cores = os.cpu_count() or 1
    return [int(t) for t in args.threads.split(",")] if args.threads else sorted({1, cores})


def run(python, script, job, env=None):
    """The JSON line the worker of script prints for job, run by python (in env); None,
    after the error's last line, if it fails."""
    r = subprocess.run(
        [python, os.path.abspath(script), "--worker", json.dumps(job)],
        capture_output=True,
        text=True,
        env=env,
    )
    if r.returncode != 0:
        print(r.stderr.strip().splitlines()[-1:], file=sys.stderr)
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def run_or_exit(python, script, job, env=None):
    """The JSON line the worker of script prints for job, run by python (in env); stops the
    benchmark with the worker's output if it fails."""
    done = subprocess.run(
        [python, os.path.abspath(script), "--worker", json.dumps(job)],
        capture_output=True,
        text=True,
        check=False,
        env=env,
    )
    if done.returncode != 0:
        raise SystemExit(f"worker {job} under {python} failed:\n{done.stdout}\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def add_builds(ap):
    """--compare LABEL=PYTHON (any number) and --label: the builds to time side by side."""
    ap.add_argument(
        "--compare",
        action="append",
        default=[],
        metavar="LABEL=PYTHON",
        help="another build to time beside this one (its interpreter)",
    )
    ap.add_argument("--label", default="this", help="the name of this interpreter's build")


def builds_of(args):
    """[(label, python)]: this interpreter's build, then each --compare."""
    out = [(args.label, sys.executable)]
    for item in args.compare:
        name, _, python = item.partition("=")
        out.append((name, python))
    return out


def both(args, script, job, label):
    """(ours, other) for job, this interpreter's module first (other None without
    --compare); None, after a row saying label failed, when ours fails."""
    ours = run(sys.executable, script, job)
    other = run(args.compare, script, job) if args.compare else None
    if ours is None:
        print(f"{label} failed")
        return None
    return ours, other


# ------------------------------------------------------------ the machine
def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# A child that keeps one core busy and dies with the benchmark (PR_SET_PDEATHSIG on Linux).
BUSY_CHILD = """
import ctypes, signal
try:
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)
except (AttributeError, OSError):
    pass
while True:
    pass
"""


class Busy:
    """k child processes each keeping one core busy, for the with block."""

    def __init__(self, k: int) -> None:
        self.k = k
        self.children: list[subprocess.Popen] = []

    def __enter__(self) -> Busy:
        self.children = [
            subprocess.Popen([sys.executable, "-c", BUSY_CHILD]) for _ in range(self.k)
        ]
        time.sleep(0.5)
        return self

    def __exit__(self, *exc: object) -> None:
        for child in self.children:
            child.kill()
        for child in self.children:
            child.wait()


def uptime() -> str:
    try:
        return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    except OSError:
        with open("/proc/loadavg") as f:
            return "load average " + f.read().strip()


# ------------------------------------------------------------ timing and cells
def timed(f, runs, *args):
    best, out = float("inf"), None
    for _ in range(runs):
        out = None
        t0 = time.perf_counter()
        out = f(*args)
        best = min(best, time.perf_counter() - t0)
    return best, out


def best_of(fn, repeats):
    """The least time of repeats calls of fn()."""
    return timed(fn, repeats)[0]


def rel_err(x, ref):
    if x is None or ref is None:
        return None
    return float(np.linalg.norm(x - ref) / np.linalg.norm(ref))


def fmt(v, fmt_spec, width):
    return ("n/a" if v is None else format(v, fmt_spec)).rjust(width)


def print_head(head):
    print(head)
    print("-" * len(head))


def row(cells: list[str], widths: list[int]) -> str:
    return "| " + " | ".join(c.rjust(w) for c, w in zip(cells, widths)) + " |"


# ------------------------------------------------------- the timing helper
def build_helper(tmp, root=ROOT, main=None, name="kernels"):
    """The timing helper (or the program whose main file is main), built from root's core
    sources as CMakeLists.txt builds them: the tile loop and the sector chunk loop once per
    instruction set, everything else plain."""
    import platform

    exe = os.path.join(tmp, name)
    flags = ["g++", "-std=c++17", "-O3", "-ffp-contract=off", "-fopenmp", "-I", root]
    levels = (
        [("baseline", "x86-64"), ("avx2", "x86-64-v3"), ("avx512", "x86-64-v4")]
        if platform.machine() in ("x86_64", "AMD64")
        else [("baseline", None)]
    )
    objs = []
    for level, arch in levels:
        march = [f"-march={arch}", "-mtune=generic"] if arch else []
        for src in ("core/product_isa.cpp", "sector/sector_isa.cpp"):
            obj = os.path.join(tmp, f"{name}_{os.path.basename(src)[:-4]}_{level}.o")
            subprocess.run([*flags, *march, "-c", os.path.join(root, src), "-o", obj], check=True)
            objs.append(obj)
    srcs = [main or os.path.join(root, "bench/kernels.cpp")] + [
        os.path.join(root, p)
        for p in (
            "core/pauli_word.cpp",
            "core/hamiltonian.cpp",
            "core/operator.cpp",
            "core/word_groups.cpp",
            "core/spectral_bounds.cpp",
            "core/product.cpp",
            "sector/u1_basis.cpp",
            "sector/conservation.cpp",
            "sector/sector_operator.cpp",
        )
    ]
    # The symmetry blocks, where the tree has them (an older tree for --against may not).
    srcs += [
        os.path.join(root, p)
        for p in (
            "sector/symmetry_group.cpp",
            "sector/symmetric_basis.cpp",
            "sector/symmetric_operator.cpp",
        )
        if os.path.exists(os.path.join(root, p))
    ]
    subprocess.run([*flags, *srcs, *objs, "-o", exe], check=True)
    return exe


def supported_paths(exe):
    out = subprocess.run([exe, "isas"], capture_output=True, text=True, check=True).stdout
    return out.split()


def triad_bandwidth(exe, threads):
    return float(
        subprocess.run(
            [exe, "triad", str(threads)], capture_output=True, text=True, check=True
        ).stdout
    )
