"""What the commands of the command line share: the chain's options, the model they
build, its line in the table's header, and the times."""

from __future__ import annotations

import argparse

import numpy as np

from spinflux._hamiltonian import Hamiltonian
from spinflux._models import ising_chain, xxz_chain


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
    periodic = not args.open
    if args.model == "ising":
        return ising_chain(args.n, j=args.j, h=args.h, periodic=periodic)
    return xxz_chain(args.n, j=args.j, delta=args.delta, periodic=periodic)


def model_line(args: argparse.Namespace) -> str:
    """The chain the command runs, for the table's header."""
    boundary = "open" if args.open else "periodic"
    if args.model == "ising":
        model = f"transverse-field Ising chain H = -j sum Z Z - h sum X, j={args.j:g}, h={args.h:g}"
    else:
        model = f"XXZ chain H = j sum (XX + YY + delta ZZ), j={args.j:g}, delta={args.delta:g}"
    return f"{model}, n={args.n}, {boundary}"


def add_model_arguments(p: argparse.ArgumentParser, model: str) -> None:
    """The chain's options, shared by the commands."""
    p.add_argument("--model", choices=["ising", "xxz"], default=model)
    p.add_argument("--n", type=int, default=16, help="number of qubits (default 16)")
    p.add_argument("--j", type=float, default=1.0, help="coupling (default 1)")
    p.add_argument("--h", type=float, default=1.0, help="Ising transverse field (default 1)")
    p.add_argument("--delta", type=float, default=1.0, help="XXZ anisotropy (default 1)")
    p.add_argument("--open", action="store_true", help="open chain (default periodic)")
