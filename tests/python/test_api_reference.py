"""The API reference documents every public name of the package.

A name in ``spinflux.__all__`` (or ``spinflux.mpi.__all__``) that no page of
docs/api/ shows would be public but undocumented; the documentation build
checks that each documented one has its parameters described.
"""

from __future__ import annotations

import re

import pytest

import spinflux

from doc_snippets import ROOT

# The objects the pages hand to autodoc, with the module they are under.
_DIRECTIVE = re.compile(r"^\.\. auto(?:function|class|module)::\s+(\S+)", re.MULTILINE)
_MODULE = re.compile(r"^\.\. currentmodule::\s+(\S+)", re.MULTILINE)


def documented() -> set[str]:
    names = set()
    for page in sorted((ROOT / "docs" / "api").glob("*.md")):
        text = page.read_text(encoding="utf-8")
        # Each directive takes the name relative to the last currentmodule above it.
        events = sorted(
            [(m.start(), "module", m[1]) for m in _MODULE.finditer(text)]
            + [(m.start(), "object", m[1]) for m in _DIRECTIVE.finditer(text)]
        )
        module = ""
        for _, kind, name in events:
            if kind == "module":
                module = name
            else:
                names.add(name if name.startswith("spinflux") else f"{module}.{name}")
    return names


def test_every_public_name_is_in_the_reference() -> None:
    public = {f"spinflux.{name}" for name in spinflux.__all__}
    assert public - documented() == set(), "add these to a page of docs/api/"


def test_every_public_mpi_name_is_in_the_reference() -> None:
    mpi = pytest.importorskip("spinflux.mpi")
    # MPI is mpi4py's communicator module, passed through for convenience.
    public = {f"spinflux.mpi.{name}" for name in mpi.__all__ if name != "MPI"}
    assert public - documented() == set(), "add these to docs/api/mpi.md"
