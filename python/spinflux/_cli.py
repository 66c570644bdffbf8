"""Command line: ``python -m spinflux quench ...``."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from spinflux._evolve import Evolution, evolve
from spinflux._hamiltonian import Hamiltonian, ising_chain, xxz_chain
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
    """The header as comments, then one row per time: t, each observable, the Loschmidt echo
    and each entropy (a complex observable as its real and imaginary parts); a batch gives
    one block per initial state."""
    columns = _columns(result)
    for line in header:
        out.write(f"# {line}\n")
    names = "".join(f" {name:>16}" for name, _ in columns)
    blocks = result.overlaps.shape[1] if result.overlaps.ndim == 2 else 0
    for b in range(max(blocks, 1)):
        if blocks:
            out.write(f"# initial state psi[:, {b}]\n")
        out.write(f"# {'t':>10}{names}\n")
        for k, t in enumerate(result.times):
            cells = "".join(
                f" {(values[k, b] if blocks else values[k]):>16.10f}" for _, values in columns
            )
            out.write(f"  {t:>10.4f}{cells}\n")


def report(result: Evolution, header: list[str], plot_path: str | None, out: TextIO) -> None:
    """The table, and the plot when asked for (titled with the header's first line)."""
    write_table(result, header, out)
    if plot_path:
        plot(result, header[0], plot_path)
        out.write(f"# plot written to {plot_path}\n")


def _columns(result: Evolution) -> list[tuple[str, np.ndarray]]:
    """The table's columns in order, complex ones split into real and imaginary parts."""
    columns: list[tuple[str, np.ndarray]] = []
    for name, values in [
        *result.observables.items(),
        ("loschmidt_echo", result.loschmidt_echo),
        *result.entropies.items(),
    ]:
        if np.iscomplexobj(values):
            columns += [(f"re {name}", values.real), (f"im {name}", values.imag)]
        else:
            columns.append((name, values))
    return columns


_PANEL_NAMES = {
    "loschmidt_echo": "Loschmidt echo",
    "entropy": "half-chain entropy",
}


def plot(result: Evolution, title: str, path: str) -> None:
    """One panel per column of the table, over t."""
    from matplotlib.figure import Figure

    columns = _columns(result)
    fig = Figure(figsize=(7, 2.5 * len(columns)), layout="constrained")
    axes = fig.subplots(len(columns), 1, sharex=True, squeeze=False)[:, 0]
    colours = {"loschmidt_echo": "tab:red", "entropy": "tab:green"}
    for ax, (name, values) in zip(axes, columns):
        ax.plot(result.times, values, marker=".", color=colours.get(name))
        ax.set_ylabel(_PANEL_NAMES.get(name, name))
    axes[-1].set_xlabel("t")
    fig.suptitle(title, fontsize="medium")
    fig.savefig(path, dpi=120)


def _require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError as err:
        raise ImportError(
            "--plot needs matplotlib: pip install 'spinflux[plot]' (or pip install matplotlib)"
        ) from err


def _check_plot_path(path: str) -> None:
    folder = Path(path).resolve().parent
    if not folder.is_dir():
        raise ValueError(f"--plot {path!r}: the folder {str(folder)!r} does not exist")


def _check_memory(n: int, ranks: int = 1) -> None:
    # The propagators hold a few dozen vectors; refuse what cannot fit even one
    # (a rank's share of one, split over ranks).
    needed = 16 * 2**n // ranks
    try:
        available = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, OSError, ValueError):
        return
    if needed > available:
        raise ValueError(
            f"--n {n}: one state vector takes {needed / 2**30:.0f} GiB, "
            f"but this machine has {available / 2**30:.0f} GiB of memory"
        )


def _saving(args: argparse.Namespace) -> dict[str, Any]:
    """evolve's save=, resume= and save_states= for --save, --resume and --save-states."""
    if args.resume is None and args.save is None:
        if args.save_states != "last":
            raise ValueError("--save-states needs --save PATH")
        return {}
    if args.resume is not None and not os.path.exists(args.resume):
        raise ValueError(
            f"--resume {args.resume!r}: no such file (start the run with --save {args.resume})"
        )
    keep: str | int = args.save_states
    if keep not in ("last", "all"):
        try:
            keep = int(keep)
        except ValueError:
            raise ValueError(
                f"--save-states {keep!r}: use last, all or a count k (every k-th time)"
            ) from None
    return {
        "save": args.resume if args.resume is not None else args.save,
        "resume": args.resume is not None,
        "save_states": keep,
    }


def show(args: argparse.Namespace, out: TextIO) -> int:
    """The table (and the plot) of a saved run, from its file alone."""
    from spinflux._store import describe_file, load

    if args.plot:
        _require_matplotlib()
        _check_plot_path(args.plot)
    result = load(args.file, partial=True)
    report(result, describe_file(args.file), args.plot, out)
    return 0


def quench(args: argparse.Namespace, out: TextIO) -> int:
    if args.plot:
        _require_matplotlib()
        _check_plot_path(args.plot)
    pattern = initial_pattern(args.state or ("neel" if args.model == "xxz" else "plus"), args.n)
    hamiltonian = build_model(args)
    ranks = mpi_world_size()
    if ranks > 1:
        return quench_distributed(args, pattern, hamiltonian, out)
    _check_memory(args.n)
    result = evolve(
        hamiltonian,
        product_state(pattern),
        args.times,
        method=args.method,
        rtol=args.rtol,
        threads=args.threads,
        observables={"magnetisation": magnetisation(pattern)},
        progress=args.progress,
        entropies={"entropy": half_chain(args.n)} if args.entropy else None,
        **_saving(args),
    )
    assert isinstance(result, Evolution)
    report(result, _describe(args, pattern), args.plot, out)
    return 0


def mpi_world_size() -> int:
    """The number of MPI ranks this process was started with; 1 outside mpirun or srun.

    mpi4py is imported only under a launcher (its variables set), so that a
    plain run never starts MPI.
    """
    if not any(key in os.environ for key in ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK")):
        return 1
    try:
        from mpi4py import MPI
    except ImportError:
        return 1
    size: int = MPI.COMM_WORLD.Get_size()
    return size


def quench_distributed(
    args: argparse.Namespace, pattern: str, hamiltonian: Hamiltonian, out: TextIO
) -> int:
    """The quench with the state split over the MPI ranks; rank 0 writes the table."""
    from spinflux import mpi

    if args.entropy or args.progress:
        raise ValueError("--entropy and --progress are not available across MPI ranks")
    comm = mpi.MPI.COMM_WORLD
    _check_memory(args.n, comm.Get_size())
    result = mpi.evolve(
        hamiltonian,
        mpi.product_state(pattern),
        args.times,
        method=args.method,
        rtol=args.rtol,
        threads=args.threads,
        observables={"magnetisation": magnetisation(pattern)},
        **_saving(args),
    )
    assert isinstance(result, Evolution)
    if comm.Get_rank() == 0:
        report(result, _describe(args, pattern), args.plot, out)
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
    saving = q.add_mutually_exclusive_group()
    saving.add_argument(
        "--save",
        metavar="PATH",
        help="write the table and the states to an HDF5 file as each time is done (needs h5py)",
    )
    saving.add_argument(
        "--resume",
        metavar="PATH",
        help="continue the run saved in PATH after a kill; give the same arguments as --save did",
    )
    q.add_argument(
        "--save-states",
        default="last",
        metavar="WHICH",
        help="states to keep in the file: last (default), all, or k for every k-th time",
    )
    s = commands.add_parser(
        "show",
        help="print the table of a saved run",
        description="Prints the table of a run saved with --save (or evolve(save=...)), "
        "from the file alone; a run not finished shows the times done so far.",
    )
    s.add_argument("file", metavar="PATH", help="the HDF5 file of the run")
    s.add_argument("--plot", metavar="PATH", help="also draw the table into an image")
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = make_parser()
    args = parser.parse_args(argv)
    try:
        command = show if args.command == "show" else quench
        return command(args, out if out is not None else sys.stdout)
    except (ValueError, TypeError, ImportError, OSError) as err:
        parser.exit(2, f"{parser.prog}: error: {err}\n")
    return 2
