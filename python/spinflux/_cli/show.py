"""``python -m spinflux show``: the table of a saved run, from its file alone."""

from __future__ import annotations

import argparse
from typing import TextIO

from spinflux._cli.common import add_plot_argument, check_plot
from spinflux._cli.output import add_output_arguments
from spinflux._cli.table import evolution_rows, report


def show(args: argparse.Namespace, out: TextIO) -> int:
    """The table (and the plot) of a saved run, from its file alone."""
    from spinflux._store import describe_file, load

    check_plot(args.plot)
    result = load(args.file, partial=True)
    report(result, describe_file(args.file), args.plot, evolution_rows(args.format, out))
    return 0


def add_command(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    s = commands.add_parser(
        "show",
        help="print the table of a saved run",
        description="Prints the table of a run saved with --save (or evolve(save=...)), "
        "from the file alone; a run not finished shows the times done so far.",
    )
    s.add_argument("file", metavar="PATH", help="the HDF5 file of the run")
    add_plot_argument(s)
    add_output_arguments(s)
    s.set_defaults(run=show)
