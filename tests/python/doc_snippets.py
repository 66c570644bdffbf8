"""The Python snippets of the README and of the documentation's Markdown pages.

A snippet is a fenced ``python`` block. One marked by the comment
``<!-- snippet: mpi -->`` on the line before it is collective and runs under
mpirun (tests/mpi); every other snippet runs in a single process. The
snippets of one page run in order, as a reader would type them, and each one
is placed at its own line numbers so that a traceback points into the page.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MPI_MARK = "<!-- snippet: mpi -->"

_FENCE = re.compile(r"^(?P<indent> *)(?P<fence>`{3,}|~{3,})(?P<info>[^`]*)$")


@dataclass(frozen=True)
class Snippet:
    page: Path
    first_line: int  # 1-based line of the snippet's first code line
    code: str
    mpi: bool


def pages() -> list[Path]:
    """README.md and the Markdown sources of the site (not its build)."""
    docs = ROOT / "docs"
    found = [ROOT / "README.md"]
    found += sorted(p for p in docs.rglob("*.md") if "_build" not in p.relative_to(docs).parts)
    return found


def snippets(page: Path) -> list[Snippet]:
    lines = page.read_text(encoding="utf-8").splitlines()
    found = []
    k = 0
    while k < len(lines):
        opening = _FENCE.match(lines[k])
        if opening is None:
            k += 1
            continue
        fence, indent = opening["fence"], len(opening["indent"])
        closing = next(
            (j for j in range(k + 1, len(lines)) if lines[j].strip() == fence),
            len(lines),
        )
        if opening["info"].strip() == "python":
            body = [line[indent:] for line in lines[k + 1 : closing]]
            marked = k > 0 and lines[k - 1].strip() == MPI_MARK
            found.append(Snippet(page, k + 2, "\n".join(body) + "\n", marked))
        k = closing + 1
    return found


def as_script(parts: list[Snippet]) -> str:
    """The snippets as one program whose line numbers are those of the page."""
    out: list[str] = []
    for snippet in parts:
        out += [""] * (snippet.first_line - 1 - len(out))
        out += snippet.code.splitlines()
    return "\n".join(out) + "\n"
