"""The command line's quench split over MPI ranks: wall time and peak memory per rank,
with a watchdog on the machine's memory and, optionally, a Ctrl-C part way.

    python bench/bench_mpi_quench.py [--n 26] [--ranks 4] [--threads 3] [--model ising]
                                     [--times 0:1:11] [--entropy] [--no-progress]
                                     [--interrupt S] [--target group|rank0|rank1..]
                                     [--min-available 1.5] [--chunks 8.5] [--force]

Runs ``mpirun -np P --bind-to none -x OMP_NUM_THREADS=T python -m spinflux quench
--model M --n N --times ... --progress [--entropy]`` in a session of its own, each
rank through a small wrapper that writes its pid and, at exit, its own resource use
(ru_maxrss, user and system time). Every 0.2 s it reads MemAvailable from
/proc/meminfo and each rank's VmHWM and VmRSS from /proc/<pid>/status; when
MemAvailable falls below --min-available GiB it kills the whole run (mpirun's
session and every rank) at once and says so.

Before it starts, it refuses a run whose estimate (P ranks x --chunks chunks of
16 * 2^n / P bytes) does not fit MemAvailable less the margin, unless --force: take
--chunks from the `Pss/chunk` column of a smaller run of the same model and ranks (the
chunks a rank adds to the machine at its peak, which stays the same as n grows).

With --interrupt S, sends SIGINT S seconds after every rank has started: to mpirun's
process group (--target group, a terminal's Ctrl-C; mpirun passes it on to the ranks,
which run in groups of their own) or to one rank (--target rank2), and reports how long
until every rank and mpirun had gone. The progress bar (rank 0, stderr) is shown as
it goes; the quench's table (rank 0, stdout) is printed at the end. Checks nothing;
the machine's other users share the cores and the memory.
"""

from __future__ import annotations

import argparse
import atexit
import contextlib
import json
import os
import resource
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _harness import uptime

POLL = 0.2


def rank_wrapper(folder: str, argv: list[str]) -> None:
    """One rank: its pid written now, its resource use at exit, then ``python -m spinflux``."""
    import runpy

    rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", os.environ.get("PMIX_RANK", "0")))
    base = Path(folder) / f"rank{rank}"
    start = time.monotonic()
    base.with_suffix(".pid").write_text(str(os.getpid()))
    # The interpreter with spinflux, NumPy and MPI loaded: what a rank holds before the run.
    import spinflux.mpi  # noqa: F401

    loaded = (status(os.getpid()) or {}).get("VmRSS", 0)

    def report() -> None:
        use = resource.getrusage(resource.RUSAGE_SELF)
        base.with_suffix(".json").write_text(
            json.dumps(
                {
                    "maxrss": use.ru_maxrss * 1024,
                    "user": use.ru_utime,
                    "sys": use.ru_stime,
                    "wall": time.monotonic() - start,
                    "base": loaded,
                }
            )
        )

    atexit.register(report)
    sys.argv = ["spinflux", *argv]
    runpy.run_module("spinflux", run_name="__main__", alter_sys=True)


def meminfo(key: str = "MemAvailable") -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def status(pid: int) -> dict[str, int] | None:
    """VmHWM and VmRSS of pid in bytes, None once it has gone (or is a zombie)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    out: dict[str, int] = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key == "State" and value.split()[0] == "Z":
            return None
        if key in ("VmHWM", "VmRSS"):
            out[key] = int(value.split()[0]) * 1024
    return out


def pss(pid: int) -> int:
    """The proportional resident memory of pid (shared pages split among their users)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return 0


def gib(b: float) -> str:
    return f"{b / 2**30:.2f}"


def kill_everything(job: subprocess.Popen[bytes], pids: dict[int, int]) -> None:
    """SIGKILL to mpirun's session and to every rank (Open MPI gives each its own group)."""
    for pid in pids.values():
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    with contextlib.suppress(ProcessLookupError):
        os.killpg(job.pid, signal.SIGKILL)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=26)
    parser.add_argument("--ranks", type=int, default=4)
    parser.add_argument("--threads", type=int, default=3, help="OMP_NUM_THREADS per rank")
    parser.add_argument("--model", choices=["ising", "xxz"], default="ising")
    parser.add_argument("--times", default="0:1:11")
    parser.add_argument("--entropy", action="store_true")
    parser.add_argument("--no-progress", action="store_true")
    parser.add_argument(
        "--quench-args", default="", help="more arguments for the quench, e.g. '--method krylov'"
    )
    parser.add_argument(
        "--interrupt",
        type=float,
        metavar="S",
        help="send SIGINT S seconds after every rank started",
    )
    parser.add_argument(
        "--target",
        default="group",
        help="where SIGINT goes: group (mpirun's process group) or rankK",
    )
    parser.add_argument(
        "--min-available",
        type=float,
        default=1.5,
        metavar="GIB",
        help="kill the run when MemAvailable falls below this (default 1.5)",
    )
    parser.add_argument(
        "--chunks",
        type=float,
        default=8.5,
        help="chunks of 16 * 2^n / P bytes a rank is expected to hold at its "
        "peak, for the check before the start (default 8.5: an Ising quench on 4 ranks)",
    )
    parser.add_argument(
        "--force",
        action="store_true",
        help="start even when the estimate does not fit MemAvailable",
    )
    parser.add_argument("--timeout", type=float, default=3600.0)
    parser.add_argument("--rank-wrapper", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rank_wrapper:
        rank_wrapper(args.rank_wrapper[0], args.rank_wrapper[1:])
        return

    P, n = args.ranks, args.n
    chunk = 16 * 2**n // P
    margin = int(args.min_available * 2**30)
    available = meminfo()
    estimate = int(args.chunks * chunk * P)
    quench = [
        "quench",
        "--model",
        args.model,
        "--n",
        str(n),
        "--times",
        args.times,
        *shlex.split(args.quench_args),
    ]
    if not args.no_progress:
        quench.append("--progress")
    if args.entropy:
        quench.append("--entropy")
    print(f"# python -m spinflux {' '.join(quench)}")
    print(
        f"# {P} ranks x {args.threads} threads (--bind-to none); chunk {chunk / 2**20:.0f} MiB "
        f"per rank; estimate {args.chunks:g} chunks x {P} ranks = {gib(estimate)} GiB; "
        f"MemAvailable {gib(available)} GiB; kill below {args.min_available:g} GiB"
    )
    print(f"# {uptime()}", flush=True)
    if estimate > available - margin and not args.force:
        raise SystemExit(
            f"the estimate {gib(estimate)} GiB does not fit MemAvailable "
            f"{gib(available)} GiB less {args.min_available:g} GiB: not started "
            "(--force to start anyway, under the watchdog)"
        )

    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_"))}
    env.update(
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        OMP_NUM_THREADS=str(args.threads),
    )
    folder = tempfile.mkdtemp(prefix="spinflux-quench-")
    table = Path(folder) / "table.txt"
    cmd = [
        "mpirun",
        "-np",
        str(P),
        "--oversubscribe",
        "--bind-to",
        "none",
        "-x",
        "OMP_NUM_THREADS",
        sys.executable,
        os.path.abspath(__file__),
        "--rank-wrapper",
        folder,
        *quench,
    ]
    with open(table, "wb") as out:
        start = time.monotonic()
        job = subprocess.Popen(cmd, stdout=out, env=env, start_new_session=True)
    pids: dict[int, int] = {}
    hwm: dict[int, int] = {}
    proportional: dict[int, int] = {}
    polls = 0
    lowest = available
    killed = ""
    started = sent = gone = ranks_gone = None
    try:
        while True:
            now = time.monotonic()
            lowest = min(lowest, meminfo())
            for p in Path(folder).glob("rank*.pid"):
                text = p.read_text()
                if text:
                    pids.setdefault(int(p.stem[4:]), int(text))
            alive = {}
            for rank, pid in pids.items():
                s = status(pid)
                if s is not None:
                    alive[rank] = pid
                    hwm[rank] = max(hwm.get(rank, 0), s.get("VmHWM", 0))
                    if polls % 5 == 0:  # once a second: it walks the rank's page tables
                        proportional[rank] = max(proportional.get(rank, 0), pss(pid))
            polls += 1
            if started is None and len(pids) == P:
                started = now
            if lowest < margin and not killed:
                killed = f"MemAvailable fell to {gib(lowest)} GiB at {now - start:.1f} s"
                kill_everything(job, pids)
            if (
                args.interrupt is not None
                and sent is None
                and started is not None
                and now - started >= args.interrupt
            ):
                sent = now
                if args.target == "group":
                    os.killpg(job.pid, signal.SIGINT)
                else:
                    os.kill(pids[int(args.target.removeprefix("rank"))], signal.SIGINT)
            if started is not None and not alive and ranks_gone is None:
                ranks_gone = now
            if job.poll() is not None and not alive:
                gone = now
                break
            if now - start > args.timeout and not killed:
                killed = f"timeout after {args.timeout:g} s"
                kill_everything(job, pids)
            time.sleep(POLL)
    except BaseException:
        kill_everything(job, pids)
        raise
    wall = gone - start
    # The table after the ranks' messages on stderr (the bar's last state).
    sys.stderr.flush()
    print()
    print(table.read_text(errors="replace").rstrip())
    print()
    print(f"# {uptime()}")
    print(
        f"# {'rank':>4} {'pid':>8} {'VmHWM MiB':>10} {'maxrss MiB':>10} {'base MiB':>8} "
        f"{'Pss MiB':>8} {'peak/chunk':>10} {'Pss/chunk':>9} {'wall s':>8} {'user s':>8} {'sys s':>7}"
    )
    total = 0
    shares = sum(proportional.values())
    for rank in range(P):
        pid = pids.get(rank, 0)
        path = Path(folder) / f"rank{rank}.json"
        use = json.loads(path.read_text()) if path.exists() else {}
        peak = max(hwm.get(rank, 0), use.get("maxrss", 0))
        total += peak
        cells = [f"{use[k]:>8.2f}" if k in use else f"{'-':>8}" for k in ("wall", "user")]
        sys_s = f"{use['sys']:>7.2f}" if "sys" in use else f"{'-':>7}"
        maxrss = f"{use['maxrss'] / 2**20:>10.0f}" if "maxrss" in use else f"{'-':>10}"
        loaded = use.get("base", 0)
        print(
            f"  {rank:>4} {pid:>8} {hwm.get(rank, 0) / 2**20:>10.0f} {maxrss} "
            f"{loaded / 2**20:>8.0f} {proportional.get(rank, 0) / 2**20:>8.0f} "
            f"{(peak - loaded) / chunk:>10.2f} "
            f"{(proportional.get(rank, 0) - loaded) / chunk:>9.2f} {cells[0]} {cells[1]} "
            f"{sys_s}"
        )
    print(
        f"# wall {wall:.2f} s (mpirun start to the last process gone); exit status "
        f"{job.returncode}; peaks summed {gib(total)} GiB, Pss peaks summed {gib(shares)} GiB; "
        f"MemAvailable {gib(available)} GiB at "
        f"the start, lowest {gib(lowest)} GiB (the run and the machine's other users took "
        f"{gib(available - lowest)} GiB)"
    )
    print(
        "# VmHWM: the peak resident memory seen every 0.2 s in /proc; maxrss: the rank's own "
        "getrusage at exit (missing when it was killed); base: the rank's resident memory with "
        "spinflux and MPI loaded, before the quench; Pss: the peak proportional set size seen "
        "once a second (pages the ranks share split among them: the sum is what the run "
        "holds); peak/chunk: (the larger peak - base) / "
        f"(16 * 2^{n} / {P} bytes), the partners' outboxes a rank maps counted in it too; "
        "Pss/chunk: (Pss - base) / chunk, the chunks a rank adds to the machine (--chunks)"
    )
    if sent is not None:
        assert ranks_gone is not None
        print(
            f"# SIGINT to {args.target} at {sent - start:.2f} s; every rank gone "
            f"{ranks_gone - sent:.2f} s later, mpirun {gone - sent:.2f} s later (seen every "
            f"{POLL:g} s)"
        )
    if killed:
        print(f"# KILLED: {killed}")


if __name__ == "__main__":
    main()
