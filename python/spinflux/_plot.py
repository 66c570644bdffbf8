"""The command line's columns and figure of a run (matplotlib, imported only when drawing)."""

from __future__ import annotations

import tempfile
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from spinflux._results import Evolution

if TYPE_CHECKING:
    from matplotlib.figure import Figure


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError as err:
        raise ImportError(
            "--plot needs matplotlib: pip install 'spinflux[plot]' (or pip install matplotlib)"
        ) from err


def check_plot_path(path: str) -> None:
    """Refuses, before any work, a path matplotlib cannot draw into: a folder that does not
    exist or cannot be written, or a suffix that names no image format."""
    from matplotlib.figure import Figure

    folder = Path(path).resolve().parent
    if not folder.is_dir():
        raise ValueError(f"--plot {path!r}: the folder {str(folder)!r} does not exist")
    formats = Figure().canvas.get_supported_filetypes()
    # Without a suffix matplotlib draws its default format.
    suffix = Path(path).suffix.lstrip(".").lower()
    if suffix and suffix not in formats:
        raise ValueError(
            f"--plot {path!r}: .{suffix} names no image format; "
            f"use one of {', '.join('.' + name for name in sorted(formats))}"
        )
    try:
        # The one check that sees read-only file systems and permissions alike.
        with tempfile.TemporaryFile(dir=folder):
            pass
    except OSError as err:
        raise ValueError(
            f"--plot {path!r}: cannot write into the folder {str(folder)!r} ({err.strerror})"
        ) from None


def table_columns(result: Evolution) -> list[tuple[str, np.ndarray]]:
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


def figure(result: Evolution, title: str) -> Figure:
    """One panel per column of the table, over t; the echo, which falls exponentially
    with the chain's length and time, on a log axis."""
    from matplotlib.figure import Figure

    table = table_columns(result)
    fig = Figure(figsize=(7, 2.5 * len(table)), layout="constrained")
    axes = fig.subplots(len(table), 1, sharex=True, squeeze=False)[:, 0]
    colours = {"loschmidt_echo": "tab:red", "entropy": "tab:green"}
    for ax, (name, values) in zip(axes, table):
        ax.plot(result.times, values, marker=".", color=colours.get(name))
        ax.set_ylabel(_PANEL_NAMES.get(name, name))
        if name == "loschmidt_echo" and np.any(values > 0):
            ax.set_yscale("log")
    axes[-1].set_xlabel("t")
    fig.suptitle(title, fontsize="medium")
    return fig


def plot(result: Evolution, title: str, path: str) -> None:
    """figure() drawn into path."""
    figure(result, title).savefig(path, dpi=120)
