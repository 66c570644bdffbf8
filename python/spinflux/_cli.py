"""Command line: ``python -m spinflux quench ...``."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import TextIO

import numpy as np

from spinflux._evolve import Evolution, evolve, resolve_method
from spinflux._hamiltonian import Hamiltonian
from spinflux._memory import check_memory
from spinflux._models import ising_chain, xxz_chain
from spinflux._plot import check_plot_path, plot, require_matplotlib
from spinflux._ranks import evolve_across_ranks, mpi_world_size
from spinflux._states import product_state

# The Pauli operator and sign whose mean is 1 in each single-qubit state.
_POLARISATION = {"0": ("Z", 1.0), "1": ("Z", -1.0), "+": ("X", 1.0), "-": ("X", -1.0)}


def parse_times(text: str) -> np.ndarray:
    """``"start:stop:count"`` (evenly spaced, both ends included), ``"0,0.5,2"`` or ``"1.5"``."""
    try:
        if ":" in text:
            start, stop, count = text.split(":")
            num = int(count)
            if num < 1:
                raise argparse.ArgumentTypeError(f"need at least one time, got count {count!r}")
            ends = [float(start), float(stop)]
        else:
            ends = [float(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"cannot read times {text!r}: use start:stop:count, a comma list or one number"
        ) from None
    if not np.isfinite(ends).all():
        raise argparse.ArgumentTypeError(f"times must be finite, got {text!r}")
    return np.linspace(ends[0], ends[1], num) if ":" in text else np.array(ends)


def initial_pattern(name: str, n: int) -> str:
    """One character per qubit (0, 1, + or -) for a named state or an explicit pattern."""
    named = {"plus": "+" * n, "zero": "0" * n, "neel": ("01" * n)[:n]}
    pattern = named.get(name, name)
    if len(pattern) != n or set(pattern) - set(_POLARISATION):
        raise ValueError(
            f"--state {name!r} is neither plus, zero, neel nor a pattern of {n} characters "
            "from 0, 1, + and -"
        )
    return pattern


def magnetisation(pattern: str) -> Hamiltonian:
    """(1/n) sum_i s_i P_i with P_i, s_i the polarisation of qubit i of the initial state."""
    n = len(pattern)
    terms = []
    for i, char in enumerate(pattern):
        letter, sign = _POLARISATION[char]
        terms.append(("I" * i + letter + "I" * (n - 1 - i), sign / n))
    return Hamiltonian(terms)


def build_model(args: argparse.Namespace) -> Hamiltonian:
    periodic = not args.open
    if args.model == "ising":
        return ising_chain(args.n, j=args.j, h=args.h, periodic=periodic)
    return xxz_chain(args.n, j=args.j, delta=args.delta, periodic=periodic)


def half_chain(n: int) -> list[int]:
    """The qubits of the left half of the chain, 0 .. n//2 - 1."""
    return list(range(n // 2))


def _describe(args: argparse.Namespace, pattern: str) -> list[str]:
    boundary = "open" if args.open else "periodic"
    if args.model == "ising":
        model = f"transverse-field Ising chain H = -j sum Z Z - h sum X, j={args.j:g}, h={args.h:g}"
    else:
        model = f"XXZ chain H = j sum (XX + YY + delta ZZ), j={args.j:g}, delta={args.delta:g}"
    lines = [
        f"{model}, n={args.n}, {boundary}",
        f"initial state |{pattern}>, method {args.method}, rtol {args.rtol:g}",
        "magnetisation = (1/n) sum_i s_i P_i along the initial polarisation (1 at t = 0)",
        "loschmidt_echo = |<psi(0)|psi(t)>|^2",
    ]
    if args.entropy:
        lines.append(
            f"entropy = von Neumann entanglement entropy of qubits 0..{args.n // 2 - 1} "
            "with the rest (half chain), in nats"
        )
    return lines


def write_table(result: Evolution, header: list[str], out: TextIO) -> None:
    for line in header:
        out.write(f"# {line}\n")
    entropy = result.entropies.get("entropy")
    extra = f" {'entropy':>16}" if entropy is not None else ""
    out.write(f"# {'t':>10} {'magnetisation':>16} {'loschmidt_echo':>16}{extra}\n")
    for k, (t, m, echo) in enumerate(
        zip(result.times, result["magnetisation"], result.loschmidt_echo)
    ):
        extra = f" {entropy[k]:>16.10f}" if entropy is not None else ""
        out.write(f"  {t:>10.4f} {m:>16.10f} {echo:>16.10f}{extra}\n")


def quench(args: argparse.Namespace, out: TextIO) -> int:
    if args.plot:
        require_matplotlib()
        check_plot_path(args.plot)
    pattern = initial_pattern(args.state or ("neel" if args.model == "xxz" else "plus"), args.n)
    hamiltonian = build_model(args)
    observables = {"magnetisation": magnetisation(pattern)}
    if mpi_world_size() > 1:
        # The state split over the ranks; rank 0 writes the table.
        if args.entropy or args.progress:
            raise ValueError("--entropy and --progress are not available across MPI ranks")
        result, writes = evolve_across_ranks(
            hamiltonian,
            pattern,
            args.times,
            observables,
            method=args.method,
            rtol=args.rtol,
            threads=args.threads,
        )
    else:
        check_memory(args.n, resolve_method(args.method, hamiltonian))
        evolution = evolve(
            hamiltonian,
            product_state(pattern),
            args.times,
            method=args.method,
            rtol=args.rtol,
            threads=args.threads,
            observables=observables,
            progress=args.progress,
            entropies={"entropy": half_chain(args.n)} if args.entropy else None,
        )
        assert isinstance(evolution, Evolution)
        result, writes = evolution, True
    if writes:
        header = _describe(args, pattern)
        write_table(result, header, out)
        if args.plot:
            plot(result, header[0], args.plot)
            out.write(f"# plot written to {args.plot}\n")
    return 0


def make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m spinflux", description="Time evolution of spin chains."
    )
    commands = parser.add_subparsers(dest="command", required=True)
    q = commands.add_parser(
        "quench",
        help="evolve a product state under a spin chain",
        description="Evolves a product state under a spin chain and prints, at each time, "
        "the magnetisation along the initial polarisation and the Loschmidt echo.",
    )
    q.add_argument("--model", choices=["ising", "xxz"], default="ising")
    q.add_argument("--n", type=int, default=16, help="number of qubits (default 16)")
    q.add_argument("--j", type=float, default=1.0, help="coupling (default 1)")
    q.add_argument("--h", type=float, default=1.0, help="Ising transverse field (default 1)")
    q.add_argument("--delta", type=float, default=1.0, help="XXZ anisotropy (default 1)")
    q.add_argument("--open", action="store_true", help="open chain (default periodic)")
    q.add_argument(
        "--state",
        default=None,
        help="plus, zero, neel or a pattern like '+-01' (default plus; neel for xxz)",
    )
    q.add_argument(
        "--times",
        type=parse_times,
        default=parse_times("0:5:51"),
        help="start:stop:count, a comma list or one time (default 0:5:51)",
    )
    q.add_argument(
        "--method",
        choices=["auto", "chebyshev", "krylov", "taylor"],
        default="auto",
        help="propagator (default auto: chebyshev for a Hermitian chain)",
    )
    q.add_argument("--rtol", type=float, default=1e-8, help="accuracy per step (default 1e-8)")
    q.add_argument(
        "--threads",
        type=int,
        default=None,
        help="OpenMP threads (default OMP_NUM_THREADS, else all cores; -1: all cores)",
    )
    q.add_argument(
        "--entropy",
        action="store_true",
        help="add the half-chain entanglement entropy (qubits 0..n/2-1) as a column "
        "(and a panel with --plot)",
    )
    q.add_argument("--plot", metavar="PATH", help="also draw the table into an image")
    q.add_argument("--progress", action="store_true", help="progress bar (needs tqdm)")
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = make_parser()
    args = parser.parse_args(argv)
    try:
        return quench(args, out if out is not None else sys.stdout)
    except (ValueError, TypeError, ImportError) as err:
        parser.exit(2, f"{parser.prog}: error: {err}\n")
    return 2
