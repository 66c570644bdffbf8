"""The table (and the figure) of an evolution, written by quench and by show."""

from __future__ import annotations

from collections.abc import Mapping
from contextlib import AbstractContextManager, nullcontext
from typing import TextIO

import numpy as np

from spinflux._hamiltonian import Hamiltonian
from spinflux._plot import plot, table_columns
from spinflux._results import Evolution


def write_header(header: list[str], out: TextIO) -> None:
    """The header as comments."""
    for line in header:
        out.write(f"# {line}\n")


def write_table(result: Evolution, header: list[str], out: TextIO) -> None:
    """The header, then one row per time: t, each observable, the Loschmidt echo and each
    entropy (a complex observable as its real and imaginary parts); a batch gives one block
    per initial state."""
    columns = table_columns(result)
    write_header(header, out)
    batch = result.overlaps.ndim == 2
    blocks = result.overlaps.shape[1] if batch else 1
    if blocks == 0:  # a saved batch stopped before its first initial state was done
        out.write("# no initial state has every time done yet\n")
    for b in range(blocks):
        if batch:
            out.write(f"# initial state psi[:, {b}]\n")
        _write_names(columns, out)
        for k, t in enumerate(result.times):
            _write_row(t, [values[k, b] if batch else values[k] for _, values in columns], out)


def _write_names(columns: list[tuple[str, np.ndarray]], out: TextIO) -> None:
    names = "".join(f" {name:>16}" for name, _ in columns)
    out.write(f"# {'t':>10}{names}\n")


def _write_row(t: float, cells: list[float], out: TextIO) -> None:
    out.write(f"  {t:>10.4f}" + "".join(f" {value:>16.10f}" for value in cells) + "\n")


class StreamedTable:
    """The table of one initial state written as the run goes: the header when the steps
    begin, each row when its time is done, each flushed, so that a reader (tail -f, a
    pipe) sees them at once. The rows are those write_table gives for the whole result."""

    def __init__(
        self,
        header: list[str],
        times: np.ndarray,
        observables: Mapping[str, Hamiltonian],
        entropies: Mapping[str, object],
        out: TextIO,
        progress: bool = False,
    ) -> None:
        self._progress = progress
        self._header = header
        self._times = times
        self._hermitian = [op.is_hermitian() for op in observables.values()]
        self._observables = list(observables)
        self._entropies = list(entropies)
        self._out = out

    def _result(
        self, k: int, overlap: complex, values: np.ndarray, entropy: np.ndarray
    ) -> Evolution:
        """Time k as a result of one time, measured as evolve's result holds it."""
        return Evolution(
            times=self._times[k : k + 1],
            state=np.empty(0, dtype=np.complex128),
            overlaps=np.array([overlap]),
            observables={
                name: np.array([value.real if hermitian else value])
                for name, value, hermitian in zip(self._observables, values, self._hermitian)
            },
            entropies={name: np.array([value]) for name, value in zip(self._entropies, entropy)},
        )

    def _writing(self) -> AbstractContextManager[object]:
        """Around each write: with a progress bar, the bar is taken off the terminal and
        drawn again after the row, so that the two do not mix on one line."""
        if not self._progress:
            return nullcontext()
        from tqdm.auto import tqdm

        mode: AbstractContextManager[object] = tqdm.external_write_mode(file=self._out)
        return mode

    def started(self) -> None:
        write_header(self._header, self._out)
        # The names of a row, a non-Hermitian observable's two parts among them.
        values = np.zeros(len(self._observables), dtype=np.complex128)
        empty = self._result(0, 0j, values, np.zeros(len(self._entropies)))
        _write_names(table_columns(empty), self._out)
        self._out.flush()

    def time_done(
        self, k: int, b: int, overlap: complex, values: np.ndarray, entropies: np.ndarray
    ) -> None:
        row = self._result(k, overlap, values, entropies)
        with self._writing():
            _write_row(self._times[k], [values[0] for _, values in table_columns(row)], self._out)
            self._out.flush()


def report(result: Evolution, header: list[str], plot_path: str | None, out: TextIO) -> None:
    """The table, and the plot when asked for (titled with the header's first line)."""
    write_table(result, header, out)
    draw(result, header, plot_path, out)


def draw(result: Evolution, header: list[str], plot_path: str | None, out: TextIO) -> None:
    """The plot when asked for (titled with the header's first line)."""
    if plot_path:
        plot(result, header[0], plot_path)
        out.write(f"# plot written to {plot_path}\n")
