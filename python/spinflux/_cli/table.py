"""The table (and the figure) of an evolution, written by quench and by show."""

from __future__ import annotations

from collections.abc import Mapping
from contextlib import AbstractContextManager, nullcontext
from typing import TextIO

import numpy as np

from spinflux._cli.output import Rows
from spinflux._hamiltonian import Hamiltonian
from spinflux._plot import plot, table_columns
from spinflux._results import Evolution


def evolution_rows(form: str, out: TextIO) -> Rows:
    """The rows of an evolution: t to 4 decimals, the rest to 10; a batch's blocks told
    apart by the initial state's column, ``state``."""
    return Rows(form, out, widths=(10, 16), decimals=(4, 10), block_name="state")


def write_table(result: Evolution, header: list[str], rows: Rows) -> None:
    """The header, then one row per time: t, each observable, the Loschmidt echo and each
    entropy (a complex observable as its real and imaginary parts); a batch gives one block
    per initial state."""
    columns = table_columns(result)
    rows.header(header)
    batch = result.overlaps.ndim == 2
    blocks = result.overlaps.shape[1] if batch else 1
    if blocks == 0:  # a saved batch stopped before its first initial state was done
        rows.note("no initial state has every time done yet")
    names = ["t", *(name for name, _ in columns)]
    for b in range(blocks):
        if batch:
            rows.names(names, b, f"initial state psi[:, {b}]")
        else:
            rows.names(names)
        for k, t in enumerate(result.times):
            rows.row([t, *(values[k, b] if batch else values[k] for _, values in columns)])


class StreamedTable:
    """The rows of one initial state written as the run goes: the header when the steps
    begin, each row when its time is done, so that a reader (tail -f, a pipe) sees them at
    once. The rows are those write_table gives for the whole result."""

    def __init__(
        self,
        header: list[str],
        times: np.ndarray,
        observables: Mapping[str, Hamiltonian],
        entropies: Mapping[str, object],
        rows: Rows,
        out: TextIO,
        progress: bool = False,
    ) -> None:
        self._progress = progress
        self._header = header
        self._times = times
        self._hermitian = [op.is_hermitian() for op in observables.values()]
        self._observables = list(observables)
        self._entropies = list(entropies)
        self._rows = rows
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
        # The names of a row, a non-Hermitian observable's two parts among them.
        values = np.zeros(len(self._observables), dtype=np.complex128)
        empty = self._result(0, 0j, values, np.zeros(len(self._entropies)))
        with self._writing():
            self._rows.header(self._header)
            self._rows.names(["t", *(name for name, _ in table_columns(empty))])

    def time_done(
        self, k: int, b: int, overlap: complex, values: np.ndarray, entropies: np.ndarray
    ) -> None:
        row = self._result(k, overlap, values, entropies)
        with self._writing():
            self._rows.row([self._times[k], *(values[0] for _, values in table_columns(row))])


def report(result: Evolution, header: list[str], plot_path: str | None, rows: Rows) -> None:
    """The table, and the plot when asked for (titled with the header's first line)."""
    write_table(result, header, rows)
    rows.finish()
    draw(result, header, plot_path, rows)


def draw(result: Evolution, header: list[str], plot_path: str | None, rows: Rows) -> None:
    """The plot when asked for (titled with the header's first line)."""
    if plot_path:
        plot(result, header[0], plot_path)
        rows.note(f"plot written to {plot_path}")
