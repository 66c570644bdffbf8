"""Thermal traces, densities of states and S(q, omega) over symmetry blocks against the same
calls in the full space.

Prints tables; checks nothing. Run from the repository root with the module installed in
the current environment:

    python bench/bench_block_spectra.py                 # n = 16, 18 on 4 threads
    python bench/bench_block_spectra.py --sizes 18 20 --threads 8

Models: the XXZ ring H = sum_i (X_i X_i+1 + Y_i Y_i+1 + 0.5 Z_i Z_i+1) and the
transverse-field Ising ring H = -sum_i Z_i Z_i+1 - 0.9 sum_i X_i.

The trace table: spinflux.thermal(H, [0.5, 1, 2], samples=4, rtol=1e-8) and
spinflux.density_of_states(H, 200, moments=256, samples=4) on --threads threads, in the
full space and over every block (XXZ: every number of ones and momentum; TFIM: every
momentum and flip), the two taking turns, best of --repeats:
  blocks, largest  the number of blocks and the largest one's dimension
  thermal full / blocks, dos full / blocks   seconds
  dE/err           the largest |E_blocks - E_full| over the betas, over the errors added

The S(q, omega) table: the ground state (eigsh in its block at momentum 0, even
reflection and even flip for the XXZ ring at half filling, momentum 0 and even flip for
the TFIM ring), then spectral_function(H, psi, S^z_q, 200, moments=256) at q = 2 pi / n,
into the block of momentum -1 and the opposite flip, against the same call in the full
space on the embedded ground state:
  D from, D into   the blocks' dimensions
  full, into       seconds of the spectral function alone
  dmu0             |mu_0 (into) - mu_0 (full)|, the sum rule <S^z_-q S^z_q>
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from scipy.sparse.linalg import eigsh

import spinflux
from spinflux import Hamiltonian, Sector


def xxz(n: int) -> Hamiltonian:
    return spinflux.xxz_chain(n, delta=0.5, periodic=True)


def tfim(n: int) -> Hamiltonian:
    return spinflux.ising_chain(n, j=1.0, h=0.9, periodic=True)


def timed(call: Callable[..., Any], *args: Any, **kwargs: Any) -> tuple[float, Any]:
    """Seconds of one call, and its result."""
    start = time.perf_counter()
    out = call(*args, **kwargs)
    return time.perf_counter() - start, out


def trace_rows(sizes: list[int], threads: int, repeats: int) -> None:
    print(f"trace table, load {os.getloadavg()[0]:.1f}, {threads} threads")
    head = ("model", "n", "blocks", "largest", "th full", "th blocks", "dE/err", "dos full")
    print(" ".join(f"{h:>10}" for h in (*head, "dos blocks")))
    for name, model in (("xxz", xxz), ("tfim", tfim)):
        for n in sizes:
            H = model(n)
            if name == "xxz":
                blocks = [
                    b for k in range(n + 1) for b in spinflux.blocks(n, ones=k, momentum=True)
                ]
            else:
                blocks = list(spinflux.blocks(n, momentum=True, flip=True))
            betas = [0.5, 1.0, 2.0]
            args: dict[str, Any] = {"samples": 4, "seed": 1, "threads": threads}
            th_full = th_blocks = dos_full = dos_blocks = np.inf
            for _ in range(repeats):
                t, full = timed(spinflux.thermal, H, betas, **args)
                th_full = min(th_full, t)
                t, split = timed(spinflux.thermal, H, betas, sector=blocks, **args)
                th_blocks = min(th_blocks, t)
                dos = {"moments": 256, "samples": 4, "seed": 1, "threads": threads}
                t, _ = timed(spinflux.density_of_states, H, 200, **dos)
                dos_full = min(dos_full, t)
                t, _ = timed(spinflux.density_of_states, H, 200, sector=blocks, **dos)
                dos_blocks = min(dos_blocks, t)
            ratio = np.abs(split.energy - full.energy) / (split.energy_error + full.energy_error)
            largest = max(b.dimension for b in blocks)
            cells = (name, n, len(blocks), largest)
            times = (th_full, th_blocks, ratio.max(), dos_full, dos_blocks)
            print(" ".join(f"{c:>10}" for c in cells), " ".join(f"{t:10.3f}" for t in times))


def structure_rows(sizes: list[int], threads: int, repeats: int) -> None:
    print(f"S(q, omega) table, load {os.getloadavg()[0]:.1f}, {threads} threads")
    head = ("model", "n", "D from", "D into", "full", "into", "dmu0")
    print(" ".join(f"{h:>10}" for h in head))
    for name, model in (("xxz", xxz), ("tfim", tfim)):
        for n in sizes:
            H = model(n)
            ones = n // 2 if name == "xxz" else None
            parity = 1 if name == "xxz" else None
            source = Sector(n, ones=ones, momentum=0, parity=parity, flip=1)
            _, vectors = eigsh(H.as_linear_operator(sector=source), k=1, which="SA")
            psi = vectors[:, 0]
            into = Sector(n, ones=ones, momentum=n - 1, flip=-1)
            a = Hamiltonian(
                [
                    ("I" * j + "Z" + "I" * (n - 1 - j), np.exp(2j * np.pi * j / n) / np.sqrt(n))
                    for j in range(n)
                ]
            )
            full_psi = source.embed(psi)
            kw: dict[str, Any] = {"moments": 256, "threads": threads}
            t_full = t_into = np.inf
            for _ in range(repeats):
                t, whole = timed(spinflux.spectral_function, H, full_psi, a, 200, **kw)
                t_full = min(t_full, t)
                t, split = timed(
                    spinflux.spectral_function, H, psi, a, 200, sector=source, into=into, **kw
                )
                t_into = min(t_into, t)
            dmu0 = abs(split.moments[0] - whole.moments[0])
            cells = (name, n, source.dimension, into.dimension)
            print(
                " ".join(f"{c:>10}" for c in cells),
                f"{t_full:10.3f} {t_into:10.3f} {dmu0:10.2e}",
            )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[16, 18])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--only", choices=("trace", "structure"))
    args = parser.parse_args()
    if args.only in (None, "trace"):
        trace_rows(args.sizes, args.threads, args.repeats)
    if args.only in (None, "structure"):
        structure_rows(args.sizes, args.threads, args.repeats)


if __name__ == "__main__":
    main()
