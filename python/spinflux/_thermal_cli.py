"""Command line: ``python -m spinflux thermal ...`` and ``python -m spinflux spectrum ...``."""

from __future__ import annotations

import argparse
import math
import re
from typing import TextIO

import numpy as np
from threadpoolctl import threadpool_limits

from spinflux._cli_common import add_model_arguments, build_model, model_line, parse_times
from spinflux._hamiltonian import Hamiltonian
from spinflux._kpm import spectral_function
from spinflux._memory import check_memory
from spinflux._plot import check_plot_path, require_matplotlib
from spinflux._thermal import Spectrum, ThermalAverages, check_count, thermal

# [number][*]pi[/number]
_Q = re.compile(
    r"^\s*(?P<num>[-+]?(?:\d+(?:\.\d*)?|\.\d+)?)\s*\*?\s*pi\s*(?:/\s*(?P<den>\d+(?:\.\d*)?))?\s*$"
)


def parse_q(text: str) -> float:
    """A wave number: a number, or ``pi``, ``pi/2``, ``2pi/3``, ``0.5*pi`` and the like."""
    match = _Q.match(text)
    try:
        if match is None:
            return float(text)
        num = match["num"]
        factor = float(num) if num not in ("", "+", "-") else (-1.0 if num == "-" else 1.0)
        return factor * math.pi / (float(match["den"]) if match["den"] else 1.0)
    except (ValueError, ZeroDivisionError):
        raise argparse.ArgumentTypeError(
            f"cannot read q {text!r}: use a number or k*pi/m"
        ) from None


def _model(args: argparse.Namespace) -> Hamiltonian:
    if args.plot:
        require_matplotlib()
        check_plot_path(args.plot)
    # The imaginary-time sweep holds about as many vectors as a Chebyshev quench.
    check_memory(args.n, "chebyshev")
    return build_model(args)


def run_thermal(args: argparse.Namespace, out: TextIO) -> int:
    hamiltonian = _model(args)
    result = thermal(
        hamiltonian, args.betas, samples=args.samples, seed=args.seed, rtol=args.rtol,
        threads=args.threads,
    )
    header = [
        model_line(args),
        f"thermal averages by typicality over {args.samples} random states (seed {args.seed}), "
        f"rtol {args.rtol:g}",
        "energy = <H>_beta, specific_heat = beta^2 (<H^2>_beta - <H>_beta^2); "
        "errors: jackknife over the random states",
    ]
    write_thermal(result, header, out)
    if args.plot:
        plot_thermal(result, header[0], args.plot)
        out.write(f"# plot written to {args.plot}\n")
    return 0


def write_thermal(result: ThermalAverages, header: list[str], out: TextIO) -> None:
    for line in header:
        out.write(f"# {line}\n")
    names = ("beta", "energy", "energy_error", "specific_heat", "heat_error")
    out.write("# " + " ".join(f"{name:>14}" for name in names) + "\n")
    for row in zip(
        result.betas, result.energy, result.energy_error, result.specific_heat,
        result.specific_heat_error,
    ):
        out.write("  " + " ".join(f"{value:>14.8f}" for value in row) + "\n")


def plot_thermal(result: ThermalAverages, title: str, path: str) -> None:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(7, 5), layout="constrained")
    ax_e, ax_c = fig.subplots(2, 1, sharex=True)
    ax_e.errorbar(result.betas, result.energy, yerr=result.energy_error, marker=".", capsize=2)
    ax_e.set_ylabel("energy")
    ax_c.errorbar(
        result.betas, result.specific_heat, yerr=result.specific_heat_error, marker=".",
        capsize=2, color="tab:red",
    )
    ax_c.set_ylabel("specific heat")
    ax_c.set_xlabel("beta")
    fig.suptitle(title, fontsize="medium")
    fig.savefig(path, dpi=120)


def site_operator(n: int, letter: str, q: float) -> Hamiltonian:
    """S^a_q = n^(-1/2) sum_j e^{-i q j} sigma^a_j / 2."""
    terms = []
    for j in range(n):
        phase = complex(np.exp(-1j * q * j)) / (2 * math.sqrt(n))
        terms.append(("I" * j + letter + "I" * (n - 1 - j), phase))
    return Hamiltonian(terms).simplify(atol=1e-15 / math.sqrt(n))


def run_spectrum(args: argparse.Namespace, out: TextIO) -> int:
    hamiltonian = _model(args)
    from scipy.sparse.linalg import eigsh

    check_count(args.moments, "moments")  # before the ground state is sought

    letter = args.op[1].upper()
    op = site_operator(args.n, letter, args.q)
    # One BLAS thread: ARPACK's small dense steps are slower with a pool that
    # spins on the cores the products need.
    with threadpool_limits(limits=1, user_api="blas"):
        energies, vectors = eigsh(
            hamiltonian.as_linear_operator(threads=args.threads), k=1, which="SA", tol=1e-12
        )
    ground = vectors[:, 0]
    grid = args.omegas
    if grid is None:
        # From 0 to the top of the interval that holds H - E0, about two points per
        # peak width at 512 moments over a chain's usual width.
        probe = spectral_function(hamiltonian, ground, op, 1, moments=1, threads=args.threads)
        grid = np.linspace(0.0, probe.center + probe.half_width, 201)
    result = spectral_function(
        hamiltonian, ground, op, grid, moments=args.moments, threads=args.threads
    )
    header = [
        model_line(args),
        f"S(q, omega) = <0| S^{letter.lower()}_-q delta(omega - (H - E0)) "
        f"S^{letter.lower()}_q |0>, S^{letter.lower()}_q = n^-1/2 sum_j e^(-iqj) "
        f"{letter}_j / 2, q = {args.q:.6g}",
        f"ground state |0> by eigsh, E0 = {energies[0]:.10f}",
        f"kernel polynomial method: {args.moments} moments, Jackson kernel "
        f"(peak width about {math.pi * result.half_width / args.moments:.3g})",
        f"sum rule: integral S domega = <S_-q S_q> = {result.moments[0]:.10f}",
    ]
    write_spectrum(result, header, out)
    if args.plot:
        plot_spectrum(result, header[0], f"S(q={args.q:.4g}, omega)", args.plot)
        out.write(f"# plot written to {args.plot}\n")
    return 0


def write_spectrum(result: Spectrum, header: list[str], out: TextIO) -> None:
    for line in header:
        out.write(f"# {line}\n")
    out.write(f"# {'omega':>12} {'S(q,omega)':>16}\n")
    for omega, value in zip(result.omegas, result.values):
        out.write(f"  {omega:>12.6f} {value:>16.10f}\n")


def plot_spectrum(result: Spectrum, title: str, label: str, path: str) -> None:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(7, 3.5), layout="constrained")
    ax = fig.subplots()
    ax.plot(result.omegas, result.values)
    ax.set_xlabel("omega")
    ax.set_ylabel(label)
    fig.suptitle(title, fontsize="medium")
    fig.savefig(path, dpi=120)


def _model_arguments(p: argparse.ArgumentParser, model: str) -> None:
    add_model_arguments(p, model)
    p.add_argument(
        "--threads",
        type=int,
        default=None,
        help="OpenMP threads (default OMP_NUM_THREADS, else the free cores; -1: all cores)",
    )
    p.add_argument("--plot", metavar="PATH", help="also draw the table into an image")


def add_commands(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """The thermal and spectrum subcommands."""
    t = commands.add_parser(
        "thermal",
        help="energy and specific heat of a spin chain against beta",
        description="Thermal averages of a spin chain by quantum typicality: the energy and "
        "the specific heat at each inverse temperature, with jackknife error bars.",
    )
    _model_arguments(t, "ising")
    t.add_argument(
        "--betas",
        type=parse_times,
        default=parse_times("0:4:21"),
        help="start:stop:count, a comma list or one value (default 0:4:21)",
    )
    t.add_argument("--samples", type=int, default=10, help="random states (default 10)")
    t.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    t.add_argument("--rtol", type=float, default=1e-8, help="accuracy per step (default 1e-8)")

    s = commands.add_parser(
        "spectrum",
        help="dynamical structure factor S(q, omega) of a spin chain's ground state",
        description="The dynamical structure factor S(q, omega) of the ground state (from "
        "SciPy's eigsh) by the kernel polynomial method.",
    )
    _model_arguments(s, "xxz")
    s.add_argument("--op", choices=["Sx", "Sy", "Sz"], default="Sz", help="spin component")
    s.add_argument("--q", type=parse_q, default=math.pi, help="wave number (default pi)")
    s.add_argument("--moments", type=int, default=512, help="Chebyshev moments (default 512)")
    s.add_argument(
        "--omegas",
        type=parse_times,
        default=None,
        help="start:stop:count or a comma list (default 201 points from 0 to the spectrum's top)",
    )


def run(args: argparse.Namespace, out: TextIO) -> int:
    """Runs the thermal or the spectrum command."""
    if args.command == "thermal":
        return run_thermal(args, out)
    return run_spectrum(args, out)
