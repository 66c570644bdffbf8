"""A saved XXZ quench in its magnetisation sector against the same quench saved in the full
space, as ``quench --save`` ran it before runs could be saved in a sector.

    python bench/bench_saved_sector.py [--n 20] [--times 0:5:51] [--threads 4] [--repeat 3]
        [--folder /tmp]

Each case is ``python -m spinflux quench --model xxz --n N --entropy --save PATH`` (with
``--full-space`` for the full space), run in a fresh process, the cases taking turns
``repeat`` times. Prints the best wall time of the command (after the import), the peak
resident memory of its process, the file's size, and the ratios of the full space to the
sector; ``uptime`` before and after, since other users share the cores.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import resource
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _harness import parse, row, run, uptime

CASES = {"full space, saved": ["--full-space"], "sector, saved": [], "sector, not saved": []}


def worker(job: dict) -> None:
    import spinflux._cli as command

    argv = [
        "quench",
        "--model",
        "xxz",
        "--n",
        str(job["n"]),
        "--times",
        job["times"],
        "--entropy",
        "--threads",
        str(job["threads"]),
        *job["flags"],
    ]
    if job["path"]:
        argv += ["--save", job["path"]]
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        assert command.main(argv) == 0
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux
    size = os.path.getsize(job["path"]) if job["path"] else 0
    print(json.dumps({"seconds": seconds, "peak": peak, "size": size}))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--times", default="0:5:51")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--folder", default=tempfile.gettempdir())
    args = parse(ap, worker)
    if args is None:
        return
    threads = int(args.threads or 4)
    print(f"# {uptime()}")
    print(
        f"# XXZ chain (delta 1, open), n = {args.n}, Neel state, --times {args.times}, "
        f"--entropy, {threads} threads, best of {args.repeat}, files in {args.folder}"
    )
    best: dict[str, dict[str, float]] = {}
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        for r in range(args.repeat):
            for case, flags in CASES.items():
                path = "" if "not saved" in case else os.path.join(folder, f"run{r}.h5")
                job = {
                    "n": args.n,
                    "times": args.times,
                    "threads": threads,
                    "flags": flags,
                    "path": path,
                }
                got = run(sys.executable, __file__, job)
                if got is None:
                    print(f"{case} failed")
                    return
                if path:
                    os.unlink(path)
                was = best.setdefault(case, got)
                for key in ("seconds", "peak"):
                    was[key] = min(was[key], got[key])
    widths = [18, 9, 14, 9]
    print(row(["case", "time s", "peak RSS MiB", "file MiB"], widths))
    print(row(["-" * w for w in widths], widths))
    for case, got in best.items():
        print(
            row(
                [
                    case,
                    f"{got['seconds']:.2f}",
                    f"{got['peak'] / 2**20:.0f}",
                    f"{got['size'] / 2**20:.1f}" if got["size"] else "-",
                ],
                widths,
            )
        )
    full, sector = best["full space, saved"], best["sector, saved"]
    print(
        f"# saved: the full space takes {full['seconds'] / sector['seconds']:.1f}x the time "
        f"and {full['peak'] / sector['peak']:.1f}x the peak memory of the sector"
    )
    print(f"# {uptime()}")


if __name__ == "__main__":
    main()
