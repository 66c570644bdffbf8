"""What saving a run to HDF5 costs, against the same evolve without it.

    python bench/bench_store.py [--n 18,20,22] [--times 41] [--threads 8] [--repeat 2]
        [--folder /tmp]

For each n, runs in turn (side by side, repeat times) the quench of |+...+> under the
periodic Ising chain with one observable: without save=, with save= keeping the last
state (a checkpoint written and fsync'ed at every time), and with save_states="all".
Prints the best wall time of each, the ratios to the plain evolve, the bytes written per
time and the file's size. The machine's other users share the cores and the disk, so only
the ratios of one run mean anything.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np

import spinflux


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", default="18,20,22")
    parser.add_argument("--times", type=int, default=41)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--folder", default=tempfile.gettempdir())
    args = parser.parse_args()
    print(
        f"# load before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores, folder {args.folder}"
    )
    print(
        f"# {'n':>3} {'plain s':>9} {'last s':>9} {'ratio':>6} {'all s':>9} {'ratio':>6} "
        f"{'MiB/time':>9} {'file MiB (all)':>15}"
    )
    for n in (int(x) for x in args.n.split(",")):
        H = spinflux.ising_chain(n, h=1.0, periodic=True)
        psi = spinflux.product_state("+" * n)
        mx = spinflux.Hamiltonian([("I" * k + "X" + "I" * (n - 1 - k), 1 / n) for k in range(n)])
        times = np.linspace(0.0, 4.0, args.times)
        best = {"plain": np.inf, "last": np.inf, "all": np.inf}
        size = 0
        with tempfile.TemporaryDirectory(dir=args.folder) as folder:
            for r in range(args.repeat):
                for case in best:
                    path = os.path.join(folder, f"{case}{r}.h5")
                    save = {} if case == "plain" else {"save": path, "save_states": case}
                    start = time.perf_counter()
                    spinflux.evolve(
                        H, psi, times, observables={"mx": mx}, threads=args.threads, **save
                    )
                    best[case] = min(best[case], time.perf_counter() - start)
                    if case == "all":
                        size = os.path.getsize(path)
                        os.unlink(path)
        per_time = 16 * 2**n / 2**20
        print(
            f"  {n:>3} {best['plain']:>9.3f} {best['last']:>9.3f} "
            f"{best['last'] / best['plain']:>6.2f} {best['all']:>9.3f} "
            f"{best['all'] / best['plain']:>6.2f} {per_time:>9.1f} {size / 2**20:>15.1f}"
        )
    print(f"# load after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
