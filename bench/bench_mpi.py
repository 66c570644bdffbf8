"""The Chebyshev evolution split over MPI ranks against one process on the same cores.

    python bench/bench_mpi.py [--n 26] [--cores 12] [--ranks 2,4] [--repeat 2] [--busy 0,1]
                              [--messages] [--parts] [--beside] [--before PYTHON]
                              [--cpus 0-11] [--products BUILD]

For each model, runs in turn (side by side, repeat times): one process with
--cores threads, then P ranks with --cores/P threads each (mpirun, cores bound
per rank). Prints the best wall time of the evolve call of each, the speed of P
ranks relative to the single process, and the peak memory per rank against
(vectors) * 16 * 2**n / P plus the exchange buffers. With --busy 0,1 the table is
taken idle and again with one other core kept busy by a child process, and the
speeds under load are compared with the idle ones. With --parts, a second table
splits one product of H on P ranks into its local part (the words that keep the
chunk on its rank, timed alone) and its remote part (the others and the
exchange: the whole product's time less the local part's), per element and per
word and element. With --beside, a third table takes each row idle and again with a
second, equal-sized job beside it (a single process evolving the same model and n on
--cores threads, looping from before the row's run starts until it ends), the two
taken in turn; kept = idle time / time with the job beside, and each row's kept over
the single process's (the aim: at least 0.7). On this 15-core machine --cores 8 has
the two jobs just fill the cores (16 threads), --cores 12 oversubscribe them (24);
--cores should be a multiple of every rank count, else the ranks run fewer threads in
all than the single process (--cores 7: 2 x 3 and 4 x 1). With --before PYTHON, only a
table of two builds side by side: each row run with PYTHON (another build of the package,
e.g. a virtualenv of the main branch) and with this interpreter in turn, best of repeat,
each row's speed against the single process of its own build. --cpus runs every process
on those cores only (taskset), so that the single process and the ranks share the same
ones. With --products BUILD (a CMake build of this tree, e.g. the C++ tests' build, whose
libspinflux_core.a it links), only a table of single products on P ranks on one machine:
bench/outbox_products.cpp, built with mpicxx, times products on an input from the
operator's working vectors (the partners read it in place) and on a plain one (copied into
the outbox first) in turn, so that both see the same load. The machine's other users share
the cores, so only the ratios of one run mean anything.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

from _harness import Busy, uptime

MODELS = ("ising", "xxz")
# Vectors the distributed Chebyshev holds: psi, result and the two recurrence vectors.
VECTORS = 4
# Partners' chunks a rank holds at once when they come as messages (one per distinct global
# part, at most this many); on one machine a rank holds none, and reads its partners' two
# recurrence vectors where they are (their pages count in its resident memory, but are
# theirs): every product's input is one of them, so its outbox stays untouched.
RECEIVE_BUFFERS = 3
SHARED_READ = 2


def parts(args: argparse.Namespace, H: object) -> None:
    """Times one product of H and one of its local words alone on this rank, best of 5: the
    remote part costs the difference."""
    import _spinflux_mpi
    from mpi4py import MPI

    import _spinflux
    from spinflux import mpi

    comm = MPI.COMM_WORLD
    k = comm.Get_size().bit_length() - 1
    local = [(complex(c), s) for s, c in H.terms if not set(s[:k]) & set("XY")]
    remote = [(complex(c), s) for s, c in H.terms if set(s[:k]) & set("XY")]
    psi = mpi.random_state(args.n, seed=1)
    out = {"chunk": len(psi), "local_words": len(local), "remote_words": len(remote)}
    whole = [(complex(c), s) for s, c in H.terms]
    for name, words in (("local", local), ("whole", whole)):
        op = _spinflux_mpi._DistributedOperator(words, comm.py2f())
        best = float("inf")
        for _ in range(5):
            comm.Barrier()
            start = time.perf_counter()
            _spinflux._apply(op, psi, args.threads)
            comm.Barrier()
            best = min(best, time.perf_counter() - start)
        out[name] = best
    out["remote"] = out["whole"] - out["local"]
    if comm.Get_rank() == 0:
        print(json.dumps(out))


def worker(args: argparse.Namespace) -> None:
    import spinflux

    H, pattern = build(args.model, args.n)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    if args.parts:
        parts(args, H)
        return
    if args.distributed:
        from mpi4py import MPI

        from spinflux import mpi

        comm = MPI.COMM_WORLD
        if args.messages:
            import functools

            import _spinflux_mpi

            _spinflux_mpi._DistributedOperator = functools.partial(  # type: ignore[misc]
                _spinflux_mpi._DistributedOperator, shared_memory=False
            )
        psi = mpi.product_state(pattern)
        comm.Barrier()
        start = time.perf_counter()
        out = mpi.evolve(H, psi, times(args), method="chebyshev", threads=args.threads)
        comm.Barrier()
        elapsed = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        peaks = comm.gather(peak, root=0)
        bases = comm.gather(base, root=0)
        del out
        import _spinflux_mpi

        op = _spinflux_mpi._DistributedOperator([(complex(c), s) for s, c in H.terms], comm.py2f())
        partners = len(op.word_counts[1])
        # (chunks of its own, chunks of its partners' counted in its resident memory)
        own, mapped = (
            (0, SHARED_READ * partners) if op.shares_memory else (min(partners, RECEIVE_BUFFERS), 0)
        )
        if comm.Get_rank() == 0:
            print(
                json.dumps(
                    {
                        "time": elapsed,
                        "peak": max(peaks),
                        "base": max(bases),
                        "buffers": own,
                        "mapped": mapped,
                    }
                )
            )
    else:
        psi = spinflux.product_state(pattern)
        start = time.perf_counter()
        out = spinflux.evolve(H, psi, times(args), method="chebyshev", threads=args.threads)
        elapsed = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        del out
        print(json.dumps({"time": elapsed, "peak": peak, "base": base}))


def times(args: argparse.Namespace) -> float | list[float]:
    """t, or with --records K the K + 1 times from 0 to t (K steps, each with its own
    working vectors)."""
    if args.records <= 1:
        return float(args.t)
    return [args.t * k / args.records for k in range(args.records + 1)]


def build(model: str, n: int) -> tuple[object, str]:
    import spinflux

    if model == "ising":
        return spinflux.ising_chain(n, h=1.0, periodic=True), "+" * n
    return spinflux.xxz_chain(n, delta=0.5, periodic=True), ("01" * n)[:n]


def beside_job(args: argparse.Namespace) -> None:
    """The other job: the single process's evolve of the same model and n, again and again
    until it is killed; says "ready" once its state is built."""
    import spinflux

    H, pattern = build(args.model, args.n)
    psi = spinflux.product_state(pattern)
    print("ready", flush=True)
    while True:
        spinflux.evolve(H, psi, args.t, method="chebyshev", threads=args.threads)


# Kills the other job with the benchmark (PR_SET_PDEATHSIG on Linux), whatever ends it.
DIE_WITH_PARENT = """
import ctypes, os, signal, sys, runpy
try:
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)
except (AttributeError, OSError):
    pass
sys.argv = sys.argv[1:]
sys.path.insert(0, os.path.dirname(sys.argv[0]))
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def cpu_seconds(pid: int) -> float:
    """The user and system time of every thread of pid so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Beside:
    """The second, equal-sized job for the with block: started, given warmup seconds to
    run its threads, stopped at the end; cores() is the cores it held on average since
    mark()."""

    def __init__(
        self, me: list[str], model: str, threads: int, env: dict[str, str], warmup: float
    ) -> None:
        self.cmd = [
            sys.executable,
            "-c",
            DIE_WITH_PARENT,
            *(a for a in me[1:] if a != "--worker"),
            "--beside-job",
            "--model",
            model,
            "--threads",
            str(threads),
        ]
        self.env = env
        self.warmup = warmup
        self.child: subprocess.Popen[str] | None = None
        self.since = (0.0, 0.0)

    def __enter__(self) -> Beside:
        self.child = subprocess.Popen(self.cmd, env=self.env, stdout=subprocess.PIPE, text=True)
        assert self.child.stdout is not None
        if self.child.stdout.readline().strip() != "ready":
            raise SystemExit("the job beside did not start")
        time.sleep(self.warmup)
        return self

    def mark(self) -> None:
        assert self.child is not None
        self.since = (time.monotonic(), cpu_seconds(self.child.pid))

    def cores(self) -> float:
        assert self.child is not None
        start, cpu = self.since
        return (cpu_seconds(self.child.pid) - cpu) / (time.monotonic() - start)

    def __exit__(self, *exc: object) -> None:
        if self.child is not None:
            self.child.kill()
            self.child.wait()


def mpirun(count: int, *cmd: str) -> list[str]:
    """cmd on count ranks, free to run on any core."""
    return ["mpirun", "-np", str(count), "--oversubscribe", "--bind-to", "none", *cmd]


def command(me: list[str], model: str, count: int, cores: int, messages: bool = False) -> list[str]:
    """The timed run of count processes (mpirun for more than one) sharing cores; with
    messages, the chunks sent as messages, not shared."""
    cmd = [*me, "--model", model, "--threads", str(max(1, cores // count))]
    if messages:
        cmd.append("--messages")
    if count > 1:
        cmd = mpirun(count, *cmd, "--distributed")
    return cmd


def beside_table(
    args: argparse.Namespace, me: list[str], env: dict[str, str], configs: list[int]
) -> None:
    """Each configuration idle and with the other job beside it, in turn, best of repeat."""
    uneven = [p for p in configs if args.cores % p]
    if uneven:
        print(
            f"# note: --cores {args.cores} does not split evenly over {uneven} ranks: those "
            "rows run fewer threads in all than the single process"
        )
    print(
        f"# n = {args.n}, t = {args.t}, Chebyshev, {args.cores} cores per job, best of "
        f"{args.repeat}; idle and with an equal job beside (a single process on "
        f"{args.cores} threads, the same model and n), in turn; {uptime()}",
        flush=True,
    )
    print(
        f"# {'model':<6} {'ranks':>5} {'threads':>7} {'idle s':>8} {'speed':>6} "
        f"{'beside s':>8} {'speed':>6} {'kept':>6} {'kept/1':>6} {'job cores':>9}"
    )
    for model in args.models.split(","):
        idle: dict[int, float] = {}
        loaded: dict[int, float] = {}
        held: dict[int, float] = {}
        for _ in range(args.repeat):
            for p in configs:
                cmd = command(me, model, p, args.cores)
                idle[p] = min(idle.get(p, float("inf")), run(cmd, env)["time"])
                with Beside(me, model, args.cores, env, args.warmup) as job:
                    job.mark()
                    r = run(cmd, env)
                    cores = job.cores()
                if r["time"] < loaded.get(p, float("inf")):
                    loaded[p], held[p] = r["time"], cores
        for p in configs:
            kept = idle[p] / loaded[p]
            base = idle[1] / loaded[1] if 1 in configs else float("nan")
            print(
                f"  {model:<6} {p:>5} {max(1, args.cores // p):>7} {idle[p]:>8.2f} "
                f"{idle.get(1, float('nan')) / idle[p]:>6.2f} {loaded[p]:>8.2f} "
                f"{loaded.get(1, float('nan')) / loaded[p]:>6.2f} {kept:>6.2f} "
                f"{kept / base:>6.2f} {held[p]:>9.1f}",
                flush=True,
            )
    print(f"# {uptime()}")
    print(
        "# speed: the single process's time / this row's, both idle or both with the job "
        "beside; kept: idle time / time beside; kept/1: this row's kept / the single "
        "process's (the aim: at least 0.70); job cores: the cores the job beside held on "
        "average during the row's timed run (the whole run, with start-up)"
    )


def before_after_table(
    args: argparse.Namespace, me: list[str], env: dict[str, str], configs: list[int]
) -> None:
    """Each configuration with the build of --before and with this one, in turn (each first in
    every other round), best of repeat; the speeds against the single process of the same
    build."""
    builds = {"before": [args.before, *me[1:]], "after": me}
    print(
        f"# n = {args.n}, t = {args.t} in {max(1, args.records)} record(s), Chebyshev, "
        f"{args.cores} cores in all"
        f"{f' (cpus {args.cpus})' if args.cpus else ''}, best of {args.repeat}; before: "
        f"{args.before}, after: {sys.executable}, in turn, each first in every other "
        f"round; {uptime()}",
        flush=True,
    )
    print(
        f"# {'model':<6} {'ranks':>5} {'threads':>7} {'before s':>8} {'after s':>8} "
        f"{'speed b':>7} {'speed a':>7} {'a/b':>5}"
    )
    for model in args.models.split(","):
        best: dict[tuple[str, int], float] = {}
        for k in range(args.repeat):
            for p in configs:
                # Each build first in every other round, so neither gains from going second.
                for name, cmd in sorted(builds.items(), reverse=k % 2 == 1):
                    t = run(command(cmd, model, p, args.cores), env)["time"]
                    best[(name, p)] = min(best.get((name, p), float("inf")), t)
        for p in configs:
            b, a = best[("before", p)], best[("after", p)]
            speed_b = best.get(("before", 1), float("nan")) / b
            speed_a = best.get(("after", 1), float("nan")) / a
            print(
                f"  {model:<6} {p:>5} {max(1, args.cores // p):>7} {b:>8.2f} {a:>8.2f} "
                f"{speed_b:>7.2f} {speed_a:>7.2f} {b / a:>5.2f}",
                flush=True,
            )
    print(f"# {uptime()}")
    print(
        "# speed: the single process's time of the same build / this row's; a/b: the time "
        "before / the time after (above 1: faster after)"
    )


def products_table(args: argparse.Namespace, env: dict[str, str], ranks: list[int]) -> None:
    """Products on a working vector and on a plain input, in turn, per model and rank count."""
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    exe = os.path.join(os.path.abspath(args.products), "outbox_products")
    sources = [
        os.path.join(root, "distributed", f)
        for f in ("distributed_operator.cpp", "rank_operator.cpp", "shared_chunks.cpp", "alarm.cpp")
    ]
    subprocess.run(
        [
            "mpicxx",
            "-std=c++17",
            "-O3",
            "-fopenmp",
            "-ffp-contract=off",
            f"-I{root}",
            os.path.join(here, "outbox_products.cpp"),
            *sources,
            os.path.join(os.path.abspath(args.products), "libspinflux_core.a"),
            "-o",
            exe,
        ],
        check=True,
    )
    print(
        f"# n = {args.n}, one product of H, {args.cores} cores in all"
        f"{f' (cpus {args.cpus})' if args.cpus else ''}, 10 of each in turn after one to "
        f"touch the pages; {uptime()}",
        flush=True,
    )
    print(
        f"# {'model':<6} {'ranks':>5} {'threads':>7} {'in place ms':>11} {'copied ms':>9} "
        f"{'saved ms':>8} {'min i/c':>7}   (medians; min i/c: best in place / best copied)"
    )
    for model in args.models.split(","):
        for p in ranks:
            threads = max(1, args.cores // p)
            cmd = mpirun(p, exe, model, str(args.n), str(threads), "10")
            r = run(cmd, env)
            i, c = r["in_place_median"] * 1e3, r["copied_median"] * 1e3
            print(
                f"  {model:<6} {p:>5} {threads:>7} {i:>11.1f} {c:>9.1f} {c - i:>8.1f} "
                f"{r['in_place_min'] / r['copied_min']:>7.2f}",
                flush=True,
            )
    print(f"# {uptime()}")


def run(cmd: list[str], env: dict[str, str]) -> dict[str, float]:
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")
    line = [x for x in done.stdout.splitlines() if x.startswith("{")][-1]
    result: dict[str, float] = json.loads(line)
    return result


def parse_cpus(text: str) -> set[int]:
    """The cores of a list like 0-5,8."""
    cpus: set[int] = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=26)
    parser.add_argument("--cores", type=int, default=12)
    parser.add_argument("--ranks", default="2,4")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--t", type=float, default=1.0)
    parser.add_argument(
        "--records",
        type=int,
        default=1,
        help="the evolution recorded at this many times after 0, one step each",
    )
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument(
        "--busy", default="0", help="other cores kept busy, one table each (e.g. 0,1)"
    )
    parser.add_argument(
        "--no-single",
        action="store_true",
        help="skip the single process (for n too large for one process)",
    )
    parser.add_argument(
        "--messages",
        action="store_true",
        help="also run the ranks with the chunks sent as messages, not shared",
    )
    parser.add_argument(
        "--parts",
        action="store_true",
        help="also time the local and the remote part of one product",
    )
    parser.add_argument(
        "--beside",
        action="store_true",
        help="only the table idle against an equal job beside each row",
    )
    parser.add_argument(
        "--before", default="", help="only the table of another build's Python against this one"
    )
    parser.add_argument(
        "--cpus", default="", help="run every process on these cores only (taskset -c)"
    )
    parser.add_argument(
        "--products",
        default="",
        help="only the table of products in place and copied (a CMake build)",
    )
    parser.add_argument(
        "--warmup",
        type=float,
        default=1.0,
        help="seconds the job beside runs before the row starts",
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--beside-job", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--distributed", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--model", default="ising", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return
    if args.beside_job:
        beside_job(args)
        return

    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    env["OMP_PROC_BIND"] = "false"
    ranks = [int(p) for p in args.ranks.split(",")]
    me = [
        sys.executable,
        os.path.abspath(__file__),
        "--worker",
        "--n",
        str(args.n),
        "--t",
        str(args.t),
        "--records",
        str(args.records),
    ]
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))  # inherited by every process run
    if args.products:
        products_table(args, env, ranks)
        return
    if args.before:
        before_after_table(args, me, env, list(ranks) if args.no_single else [1, *ranks])
        return
    chunk = 16 * 2**args.n
    loads = [int(k) for k in args.busy.split(",")]
    if args.beside:
        beside_table(args, me, env, list(ranks) if args.no_single else [1, *ranks])
        return
    print(
        f"# n = {args.n}, t = {args.t}, Chebyshev, {args.cores} cores in all, best of {args.repeat}"
    )
    print(
        f"# {'busy':>4} {'model':<6} {'ranks':>5} {'threads':>7} {'time s':>8} {'speed':>6} "
        f"{'peak MiB/rank':>13} {'model MiB':>10} {'peak/model':>10}"
    )
    speeds: dict[tuple[int, str, int | str], float] = {}
    for k in loads:
        print(f"# {k} other core(s) busy; {uptime()}")
        with Busy(k):
            for model in args.models.split(","):
                best: dict[int | str, dict[str, float]] = {}
                configs: list[int | str] = list(ranks) if args.no_single else [1, *ranks]
                if args.messages:
                    configs += [f"{p}m" for p in ranks]
                for _ in range(args.repeat):
                    for p in configs:
                        count = int(str(p).rstrip("m"))
                        cmd = command(me, model, count, args.cores, str(p).endswith("m"))
                        r = run(cmd, env)
                        if p not in best or r["time"] < best[p]["time"]:
                            best[p] = r
                for p in configs:
                    r = best[p]
                    count = int(str(p).rstrip("m"))
                    buffers = (r.get("buffers", 0) + r.get("mapped", 0)) * chunk / count
                    # The single process holds psi, the result and two recurrence vectors too.
                    model_bytes = VECTORS * chunk / count + buffers + r["base"]
                    speed = best[1]["time"] / r["time"] if 1 in best else float("nan")
                    speeds[(k, model, p)] = speed
                    print(
                        f"  {k:>4} {model:<6} {p:>5} {max(1, args.cores // count):>7} "
                        f"{r['time']:>8.2f} "
                        f"{speed:>6.2f} {r['peak'] / 2**20:>13.0f} "
                        f"{model_bytes / 2**20:>10.0f} {r['peak'] / model_bytes:>10.3f}",
                        flush=True,
                    )
    print(
        "# speed: single-process time / this time, both under the same load; model: vectors * "
        "16 * 2^n / P + exchange buffers + the interpreter's own resident memory before the run;"
        " on one machine the buffers are its partners' recurrence vectors, which it maps"
        " (resident in it, held by them)"
    )
    if 0 in loads and len(loads) > 1 and not args.no_single:
        print("# speed under load / speed idle (the aim: at least 0.8 with one core busy)")
        for (k, model, p), speed in speeds.items():
            if k > 0 and p != 1:
                print(f"  busy {k} {model:<6} ranks {p}: {speed / speeds[(0, model, p)]:.2f}")
    if args.parts:
        print(
            f"# one product split: local words alone vs the rest of the whole product, idle; "
            f"{uptime()}"
        )
        print(
            f"# {'model':<6} {'ranks':>5} {'local':>6} {'remote':>6} {'local ms':>9} "
            f"{'remote ms':>9} {'ns/elem l':>9} {'ns/elem r':>9} {'r/l elem':>8} "
            f"{'r/l word-elem':>13}"
        )
        for model in args.models.split(","):
            for p in ranks:
                threads = max(1, args.cores // p)
                cmd = mpirun(p, *me, "--model", model, "--threads", str(threads), "--parts")
                r = run(cmd, env)
                per_l = r["local"] / r["chunk"] * 1e9
                per_r = r["remote"] / r["chunk"] * 1e9
                word_ratio = (per_r / r["remote_words"]) / (per_l / r["local_words"])
                print(
                    f"  {model:<6} {p:>5} {r['local_words']:>6} {r['remote_words']:>6} "
                    f"{r['local'] * 1e3:>9.1f} {r['remote'] * 1e3:>9.1f} {per_l:>9.2f} "
                    f"{per_r:>9.2f} {per_r / per_l:>8.2f} {word_ratio:>13.2f}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
