"""The rows a command prints, in the format --format names: an aligned text table with the
header as comments (the default), CSV, or one JSON document."""

from __future__ import annotations

import argparse
import csv
import json
import math
import sys
from collections.abc import Sequence
from typing import TextIO

FORMATS = ("table", "csv", "json")


class Rows:
    """A command's output: the header (what was run), then blocks of rows under the
    columns' names. A table is written as it goes, each row flushed; CSV too (the names
    once, then the rows, with a leading column for the block when there are several); JSON
    when the run is done (``finish``), as ``{"header": [...], "columns": [...], "rows":
    [[...], ...]}``. Text and CSV give every number to full precision except the table,
    which shows ``decimals`` (for the first column and for the others) in fixed widths."""

    def __init__(
        self,
        form: str,
        out: TextIO,
        widths: tuple[int, int],
        decimals: tuple[int, int],
        block_name: str | None = None,
    ) -> None:
        self._form = form
        self._out = out
        self._widths = widths
        self._decimals = decimals
        # The name of the leading column that tells blocks apart in CSV and JSON.
        self._block_name = block_name
        self._block: int | None = None
        self._header: list[str] = []
        self._names: list[str] | None = None
        self._rows: list[list[float]] = []
        self._csv = csv.writer(out, lineterminator="\n")

    def header(self, lines: Sequence[str]) -> None:
        self._header = list(lines)
        if self._form == "table":
            for line in lines:
                self._out.write(f"# {line}\n")

    def note(self, line: str) -> None:
        """A line about the run, not a row: a comment in a table, on stderr otherwise."""
        if self._form == "table":
            self._out.write(f"# {line}\n")
        else:
            print(line, file=sys.stderr)

    def names(self, names: Sequence[str], block: int | None = None, title: str = "") -> None:
        """The columns of the rows that follow (of block ``block``, titled in a table)."""
        self._block = block
        if self._form == "table":
            if title:
                self._out.write(f"# {title}\n")
            first, rest = self._widths
            self._out.write(
                f"# {names[0]:>{first}}" + "".join(f" {name:>{rest}}" for name in names[1:]) + "\n"
            )
            self._out.flush()
            return
        leading = [self._block_name] if self._block_name and block is not None else []
        if self._names is None:
            self._names = [*leading, *names]
            if self._form == "csv":
                self._csv.writerow(self._names)
                self._out.flush()

    def row(self, cells: Sequence[float]) -> None:
        if self._form == "table":
            (first, rest), (d_first, d_rest) = self._widths, self._decimals
            self._out.write(
                f"  {cells[0]:>{first}.{d_first}f}"
                + "".join(f" {value:>{rest}.{d_rest}f}" for value in cells[1:])
                + "\n"
            )
            self._out.flush()
            return
        values = [float(value) for value in cells]
        if self._block_name and self._block is not None:
            values = [self._block, *values]
        if self._form == "csv":
            self._csv.writerow([repr(value) for value in values])
            self._out.flush()
        else:
            self._rows.append(values)

    def finish(self) -> None:
        """The JSON document, once every row is in."""
        if self._form == "json":
            # NaN (an error bar of one sample) as null: JSON has no NaN.
            rows = [[v if math.isfinite(v) else None for v in row] for row in self._rows]
            # One row a line, as a table reads.
            self._out.write(
                f'{{"header": {json.dumps(self._header)},\n'
                f' "columns": {json.dumps(self._names or [])},\n'
                ' "rows": [\n' + ",\n".join(f"  {json.dumps(row)}" for row in rows) + "\n ]}\n"
            )
            self._out.flush()


def add_output_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--format",
        choices=FORMATS,
        default="table",
        help="table (default: aligned columns, the header as # comments), csv (the columns' "
        "names, then full-precision rows) or json (one document: header, columns, rows)",
    )
    p.add_argument(
        "--output", metavar="FILE", help="write the rows into FILE (default: standard output)"
    )
