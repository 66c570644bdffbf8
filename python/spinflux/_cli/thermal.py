"""``python -m spinflux thermal``: energy and specific heat against beta by typicality."""

from __future__ import annotations

import argparse
from typing import TextIO

from spinflux._cli.common import (
    chebyshev_model,
    check_settings,
    model_line,
    naming_rtol,
    parse_times,
    save_figure,
)
from spinflux._cli.output import Rows, add_chain_command
from spinflux._results import ThermalAverages
from spinflux._thermal import thermal


def run_thermal(args: argparse.Namespace, out: TextIO) -> int:
    check_settings(args)
    hamiltonian = chebyshev_model(args)
    with naming_rtol(args.rtol):
        result = thermal(
            hamiltonian,
            args.betas,
            samples=args.samples,
            seed=args.seed,
            rtol=args.rtol,
            threads=args.threads,
            progress=args.progress,
        )
    header = [
        model_line(args),
        f"thermal averages by typicality over {args.samples} random states (seed {args.seed}), "
        f"rtol {args.rtol:g}",
        "energy = <H>_beta, specific_heat = beta^2 (<H^2>_beta - <H>_beta^2); "
        "errors: jackknife over the random states",
    ]
    rows = Rows(args.format, out, widths=(14, 14), decimals=(8, 8))
    write_thermal(result, header, rows)
    rows.finish()
    if args.plot:
        plot_thermal(result, header[0], args.plot)
        rows.note(f"plot written to {args.plot}")
    return 0


def write_thermal(result: ThermalAverages, header: list[str], rows: Rows) -> None:
    rows.header(header)
    rows.names(["beta", "energy", "energy_error", "specific_heat", "heat_error"])
    for row in zip(
        result.betas,
        result.energy,
        result.energy_error,
        result.specific_heat,
        result.specific_heat_error,
    ):
        rows.row(row)


def plot_thermal(result: ThermalAverages, title: str, path: str) -> None:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(7, 5), layout="constrained")
    ax_e, ax_c = fig.subplots(2, 1, sharex=True)
    ax_e.errorbar(result.betas, result.energy, yerr=result.energy_error, marker=".", capsize=2)
    ax_e.set_ylabel("energy (J)")
    ax_c.errorbar(
        result.betas,
        result.specific_heat,
        yerr=result.specific_heat_error,
        marker=".",
        capsize=2,
        color="tab:red",
    )
    ax_c.set_ylabel("specific heat")
    ax_c.set_xlabel("β (1/J)")
    save_figure(fig, title, path)


def add_command(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    t = add_chain_command(
        commands,
        "thermal",
        "ising",
        help="energy and specific heat of a spin chain against beta",
        description="Thermal averages of a spin chain by quantum typicality: the energy and "
        "the specific heat at each inverse temperature, with jackknife error bars.",
    )
    t.add_argument(
        "--betas",
        type=parse_times,
        default="0:4:21",
        help="start:stop:count, a comma list or one value (default 0:4:21)",
    )
    t.add_argument("--samples", type=int, default=10, help="random states (default 10)")
    t.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    t.add_argument("--rtol", type=float, default=1e-8, help="accuracy per step (default 1e-8)")
    t.add_argument("--progress", action="store_true", help="progress bar (needs tqdm)")
    t.set_defaults(run=run_thermal)
