"""Every Python snippet of the README and of the documentation runs.

The snippets of a page run in one fresh interpreter, in page order, in an
empty folder (a snippet may write files). Those marked for MPI run in the MPI
step instead (tests/mpi/test_doc_snippets.py), as do the examples in the
docstrings of spinflux.mpi; the examples in the other docstrings of the API
reference run here as doctests.
"""

from __future__ import annotations

import doctest
import importlib
import os
import resource
import subprocess
import sys
from pathlib import Path

import pytest

from doc_snippets import ROOT, as_script, pages, snippets

# A snippet that asks for far too much memory fails instead of starving the machine.
MEMORY_LIMIT = 8 << 30


def _limit_memory() -> None:
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


# Small examples: two threads are plenty, and figures are drawn off screen.
SNIPPET_ENV = {"OMP_NUM_THREADS": "2", "OPENBLAS_NUM_THREADS": "1", "MPLBACKEND": "agg"}

PAGES = [page for page in pages() if any(not s.mpi for s in snippets(page))]


def test_the_pages_have_snippets() -> None:
    names = {page.relative_to(ROOT).as_posix() for page in PAGES}
    assert {"README.md", "docs/getting_started.md", "docs/index.md"} <= names


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_snippets_of_page_run(page: Path, tmp_path: Path) -> None:
    script = tmp_path / "snippets.py"
    script.write_text(as_script([s for s in snippets(page) if not s.mpi]))
    done = subprocess.run(
        [sys.executable, str(script)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
        preexec_fn=_limit_memory,
        env={**os.environ, **SNIPPET_ENV},
    )
    # The traceback's line numbers are the page's own.
    assert done.returncode == 0, f"a snippet of {page.name} failed:\n{done.stderr}"


def test_mpi_mark_is_seen(tmp_path: Path) -> None:
    page = tmp_path / "page.md"
    page.write_text(
        "text\n```python\nx = 1\n```\n<!-- snippet: mpi -->\n```python\ny = 2\n```\n"
        "  ```python\n  z = 3\n  ```\n"
    )
    found = snippets(page)
    assert [(s.first_line, s.code, s.mpi) for s in found] == [
        (3, "x = 1\n", False),
        (7, "y = 2\n", True),
        (10, "z = 3\n", False),
    ]
    assert as_script(found).splitlines()[2] == "x = 1"
    assert as_script(found).splitlines()[9] == "z = 3"


# The modules whose docstrings the API reference shows (spinflux.mpi: tests/mpi).
DOCUMENTED_MODULES = [
    "spinflux",
    "spinflux._decompose",
    "spinflux._driven",
    "spinflux._evolve",
    "spinflux._hamiltonian",
    "spinflux._imaginary",
    "spinflux._kpm",
    "spinflux._lattice",
    "spinflux._measure",
    "spinflux._models",
    "spinflux._operators",
    "spinflux._results",
    "spinflux._sector",
    "spinflux._states",
    "spinflux._thermal",
]


def run_doctests(name: str) -> doctest.TestResults:
    """The examples of a module's docstrings; a failure is printed with its docstring's name."""
    return doctest.testmod(
        importlib.import_module(name), optionflags=doctest.NORMALIZE_WHITESPACE, verbose=False
    )


@pytest.mark.parametrize("name", DOCUMENTED_MODULES)
def test_docstring_examples_run(name: str) -> None:
    results = run_doctests(name)
    assert results.attempted > 0, f"{name} has no examples"
    assert results.failed == 0, f"{results.failed} docstring example(s) of {name} failed (above)"
