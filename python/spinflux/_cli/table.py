"""The table (and the figure) of an evolution, written by quench and by show."""

from __future__ import annotations

from typing import TextIO

from spinflux._plot import plot, table_columns
from spinflux._results import Evolution


def write_header(header: list[str], out: TextIO) -> None:
    """The header as comments, at once (flushed), before the run's first time is done."""
    for line in header:
        out.write(f"# {line}\n")
    out.flush()


def write_table(result: Evolution, header: list[str], out: TextIO) -> None:
    """The header, then the rows (write_rows)."""
    write_header(header, out)
    write_rows(result, out)


def write_rows(result: Evolution, out: TextIO) -> None:
    """The columns' names, then one row per time: t, each observable, the Loschmidt echo
    and each entropy (a complex observable as its real and imaginary parts); a batch gives
    one block per initial state."""
    columns = table_columns(result)
    names = "".join(f" {name:>16}" for name, _ in columns)
    batch = result.overlaps.ndim == 2
    blocks = result.overlaps.shape[1] if batch else 1
    if blocks == 0:  # a saved batch stopped before its first initial state was done
        out.write("# no initial state has every time done yet\n")
    for b in range(blocks):
        if batch:
            out.write(f"# initial state psi[:, {b}]\n")
        out.write(f"# {'t':>10}{names}\n")
        for k, t in enumerate(result.times):
            cells = "".join(
                f" {(values[k, b] if batch else values[k]):>16.10f}" for _, values in columns
            )
            out.write(f"  {t:>10.4f}{cells}\n")


def report(result: Evolution, header: list[str], plot_path: str | None, out: TextIO) -> None:
    """The table, and the plot when asked for (titled with the header's first line)."""
    write_table(result, header, out)
    draw(result, header, plot_path, out)


def draw(result: Evolution, header: list[str], plot_path: str | None, out: TextIO) -> None:
    """The plot when asked for (titled with the header's first line)."""
    if plot_path:
        plot(result, header[0], plot_path)
        out.write(f"# plot written to {plot_path}\n")
