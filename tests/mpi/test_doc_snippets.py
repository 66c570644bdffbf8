"""The documentation's MPI snippets, run collectively on every rank under mpirun.

They are the fenced Python blocks marked ``<!-- snippet: mpi -->`` (see
tests/python/doc_snippets.py), each page's run in order in one namespace, and
the examples in the docstrings of spinflux.mpi.
"""

from __future__ import annotations

import doctest
import sys
from pathlib import Path

import pytest

mpi = pytest.importorskip("spinflux.mpi")

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from doc_snippets import ROOT, as_script, pages, snippets  # noqa: E402

PAGES = [page for page in pages() if any(s.mpi for s in snippets(page))]


def test_the_mpi_guide_has_snippets() -> None:
    assert ROOT / "docs" / "guide" / "mpi.md" in PAGES


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_mpi_snippets_of_page_run(page: Path) -> None:
    code = compile(as_script([s for s in snippets(page) if s.mpi]), str(page), "exec")
    exec(code, {"__name__": "__snippets__"})


def test_mpi_docstring_examples_run() -> None:
    results = doctest.testmod(mpi, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert results.attempted > 0
    assert results.failed == 0, f"{results.failed} docstring example(s) of spinflux.mpi failed"
