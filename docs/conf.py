"""Sphinx configuration of the Spinflux documentation.

Build: ``python -m sphinx -W -n --keep-going -b html docs docs/_build/html``
(warnings are errors and every cross-reference must resolve). The gallery's
scripts under ``docs/gallery`` run during the build, so their tables and plots
come from the installed package.
"""

from __future__ import annotations

import os
import sys
from importlib.metadata import version as installed_version
from pathlib import Path

import matplotlib
from threadpoolctl import threadpool_limits

# The gallery draws off screen; no display is needed or used.
matplotlib.use("agg")

# The gallery's chains have at most a few thousand amplitudes: more threads
# than two only wait on each other, and on a shared machine a team of every
# core slows such products many times over. Set OMP_NUM_THREADS to override.
os.environ.setdefault("OMP_NUM_THREADS", "2")
# BLAS (NumPy's dense eigensolvers, SciPy's eigsh) on one thread: its pool,
# started when NumPy was imported, would otherwise spin on every core while
# the propagators run, which made the build minutes slower on a busy machine.
_blas = threadpool_limits(limits=1, user_api="blas")

# The gallery's scraper and the performance page's figures check each figure before it is
# written (figure_checks.py, beside this file).
sys.path.insert(0, str(Path(__file__).parent))

project = "Spinflux"
author = "the Spinflux developers"
copyright = "the Spinflux developers"
release = installed_version("spinflux")
version = release

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "sphinx_gallery.gen_gallery",
    # The performance page's figures, drawn from its tables (performance_figures.py).
    "matplotlib.sphinxext.plot_directive",
    # The command line's reference page, from its parser.
    "sphinxarg.ext",
    # MathJax copied into the site, so pages typeset their math without the network.
    "sphinx-mathjax-offline",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# docs/README.md is for whoever builds the site, not a page of it.
exclude_patterns = ["_build", "README.md", "gallery/GALLERY_HEADER.rst"]

myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3

# Signatures show names and defaults only: the numpydoc sections carry the
# types, as NumPy's and SciPy's references do.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": False}
# Members are listed by autodoc itself; numpydoc's own tables would need
# autosummary stubs.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# The types in Parameters and Returns link to their pages here; words of the
# type phrases are not names. Other libraries' types stay plain text (see
# nitpick_ignore_regex).
numpydoc_xref_param_type = True
numpydoc_xref_ignore = {"of", "or", "to", "and", "optional", "default", "pairs", "mapping"}
numpydoc_xref_aliases = {
    "Hamiltonian": "spinflux.Hamiltonian",
    "SiteOperator": "spinflux.SiteOperator",
    "TimeDependentHamiltonian": "spinflux.TimeDependentHamiltonian",
    "Evolution": "spinflux.Evolution",
    "ImaginaryEvolution": "spinflux.ImaginaryEvolution",
    "ThermalAverages": "spinflux.ThermalAverages",
    "Spectrum": "spinflux.Spectrum",
}
# Python's and NumPy's own type words print as plain names (not "python:float"):
# the site is built without network access, so there is no inventory of those
# sites to link them to.
_PLAIN_TYPES = [
    "None",
    "bool",
    "boolean",
    "True",
    "False",
    "list",
    "tuple",
    "str",
    "string",
    "dict",
    "float",
    "int",
    "complex",
    "callable",
    "iterable",
    "sequence",
    "generator",
    "array",
    "array_like",
    "array-like",
    "scalar",
    "like",
]
numpydoc_xref_aliases.update({word: word for word in _PLAIN_TYPES})
numpydoc_xref_ignore |= set(_PLAIN_TYPES)
numpydoc_validation_checks = {"PR01", "PR02", "PR03", "PR07", "PR10", "RT02", "GL08"}
# The package builds its result types, users read them: their fields are listed as
# attributes.
numpydoc_validation_exclude = {
    r"^spinflux\.(Evolution|ImaginaryEvolution|ThermalAverages|Spectrum|Decomposition)$",
    # A field with a default is also a class attribute, which numpydoc reads as an
    # object of its own; its doc comment is shown.
    r"^spinflux\.Evolution\.sector$",
}


sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "tutorials",
    # Every script is a tutorial and runs, in the order of its file name.
    "filename_pattern": r".*\.py$",
    "within_subsection_order": "FileNameSortKey",
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "image_scrapers": ("figure_checks",),
    "reset_modules": ("matplotlib",),
    # A script that raises fails the build.
    "abort_on_example_error": True,
    "show_memory": False,
    "min_reported_time": 3600,
    "write_computation_times": False,
}

# The plot directive's figures: one PNG each, no links to their script or other formats
# (the numbers they draw are in the tables beside them).
plot_formats = [("png", 110)]
plot_html_show_formats = False
plot_html_show_source_link = False
plot_include_source = False

html_theme = "furo"
html_title = f"Spinflux {release}"
html_static_path: list[str] = []
html_theme_options = {
    "source_repository": "",
    "navigation_with_keys": True,
}
html_show_sourcelink = False
html_last_updated_fmt = None

nitpicky = True
# Names of other libraries that appear in signatures and class bases. Without
# network access at build time there is no inventory to resolve them against.
nitpick_ignore_regex = [
    (
        r"py:.*",
        r"(numpy|np|scipy|pandas|mpi4py|qiskit|openfermion|networkx|collections\.abc|typing|os)\..*",
    ),
    # numpydoc's own names for Python's and NumPy's types and glossary terms.
    (r"py:.*|std:term|std:ref", r"(python|numpy):.*"),
]


def _run_the_quench(app: object) -> None:
    """Writes the output of a short quench for the getting-started page.

    The page shows what the command prints on the machine that built it,
    not a copy that could fall behind the program.
    """
    import subprocess
    import sys
    from pathlib import Path

    out = Path(__file__).parent / "_generated" / "quench.txt"
    out.parent.mkdir(exist_ok=True)
    command = [sys.executable, "-m", "spinflux", "quench", "--n", "12", "--times", "0:2:5"]
    done = subprocess.run(command, capture_output=True, text=True, check=True, timeout=300)
    text = "$ python -m spinflux quench --n 12 --times 0:2:5\n" + done.stdout
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


def setup(app: object) -> dict[str, bool]:
    app.connect("builder-inited", _run_the_quench)  # type: ignore[attr-defined]
    return {"parallel_read_safe": True}
