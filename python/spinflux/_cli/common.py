"""What the commands share: the chain's options, the model they build, its line in the
table's header, the times, and the checks of --plot."""

from __future__ import annotations

import argparse
import re
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any

import numpy as np

from spinflux._checks import check_num_qubits, resolve_threads
from spinflux._hamiltonian import Hamiltonian
from spinflux._memory import check_memory
from spinflux._models import ising_chain, xxz_chain
from spinflux._plot import check_plot_path, require_matplotlib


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


def build_model(args: argparse.Namespace) -> Hamiltonian:
    periodic = args.periodic
    if args.model == "ising":
        return ising_chain(args.n, j=args.j, h=args.h, periodic=periodic)
    return xxz_chain(args.n, j=args.j, delta=args.delta, periodic=periodic)


def model_line(args: argparse.Namespace) -> str:
    """The chain the command runs, for the table's header."""
    boundary = "periodic" if args.periodic else "open"
    if args.model == "ising":
        model = f"transverse-field Ising chain H = -j sum Z Z - h sum X, j={args.j:g}, h={args.h:g}"
    else:
        model = f"XXZ chain H = j sum (XX + YY + delta ZZ), j={args.j:g}, delta={args.delta:g}"
    return f"{model}, n={args.n}, {boundary}"


def check_settings(args: argparse.Namespace) -> None:
    """Refuses --n and --threads first, by the library's checks, naming the flag (without
    --threads, OMP_NUM_THREADS is the setting a refusal names)."""
    for flag, value, check in (
        ("--n", args.n, check_num_qubits),
        ("--threads", args.threads, resolve_threads),
    ):
        try:
            check(value)
        except ValueError as err:
            if value is None:
                raise
            raise ValueError(f"{flag} {value}: {err}") from None


@contextmanager
def naming_rtol(rtol: float) -> Iterator[None]:
    """Names --rtol in the library's refusal of the accuracy asked for: the planner says
    which step it could not plan, but the command line's user set one flag."""
    try:
        yield
    except ValueError as err:
        text = str(err)
        if "rtol" not in text:
            raise
        reason = text[text.index("rtol must") :] if "rtol must" in text else text
        raise ValueError(f"--rtol {rtol:g}: {reason}") from None


# A value that starts with a minus sign, which argparse would take for an option: a negative
# number, range or list ("-1:0:3", "-1,2", "-1e-3", "-pi/2") or a pattern ("-+01").
_NEGATIVE = re.compile(r"^-(?:[^a-zA-Z-]|pi)")


# The options whose value may start with a minus sign.
SIGNED_OPTIONS = {
    "--n",
    "--j",
    "--h",
    "--field",
    "--delta",
    "--state",
    "--times",
    "--betas",
    "--omegas",
    "--q",
    "--rtol",
    "--threads",
    "--samples",
    "--seed",
    "--moments",
    "--save-states",
}


def join_negative_values(argv: Sequence[str], flags: set[str]) -> list[str]:
    """``--times -1:0:3`` as ``--times=-1:0:3``, for each flag in flags, so that argparse
    reads the value as one."""
    joined: list[str] = []
    for arg in argv:
        if joined and joined[-1] in flags and _NEGATIVE.match(arg):
            joined[-1] = f"{joined[-1]}={arg}"
        else:
            joined.append(arg)
    return joined


def check_plot(path: str | None) -> None:
    """Refuses --plot PATH before any work: no matplotlib, or no folder to write into."""
    if path:
        require_matplotlib()
        check_plot_path(path)


def chebyshev_model(args: argparse.Namespace) -> Hamiltonian:
    """The chain of a thermal or spectrum command, once --plot is checked and the
    vectors of its sweep are known to fit."""
    check_plot(args.plot)
    # The imaginary-time sweep holds about as many vectors as a Chebyshev quench.
    check_memory(args.n, "chebyshev")
    return build_model(args)


def add_model_arguments(p: argparse.ArgumentParser, model: str) -> None:
    """The chain's options, shared by the commands."""
    p.add_argument("--model", choices=["ising", "xxz"], default=model)
    p.add_argument("--n", type=int, default=16, help="number of qubits (default 16)")
    p.add_argument("--j", type=float, default=1.0, help="coupling (default 1)")
    p.add_argument(
        "--field",
        "--h",
        dest="h",
        type=float,
        default=1.0,
        help="Ising transverse field h (default 1)",
    )
    p.add_argument("--delta", type=float, default=1.0, help="XXZ anisotropy (default 1)")
    # Open by default, as ising_chain() and xxz_chain() are.
    boundary = p.add_mutually_exclusive_group()
    boundary.add_argument(
        "--periodic", action="store_true", help="periodic chain, site n-1 bonded to site 0"
    )
    boundary.add_argument("--open", action="store_true", help="open chain (the default)")


def save_figure(fig: Any, title: str, path: str) -> None:
    """Writes a command's figure under its title."""
    fig.suptitle(title, fontsize="medium")
    fig.savefig(path, dpi=120)


def add_threads_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--threads",
        type=int,
        default=None,
        help="OpenMP threads (default OMP_NUM_THREADS, else the free cores; -1: all cores)",
    )


def add_plot_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("--plot", metavar="PATH", help="also draw the table into an image")
