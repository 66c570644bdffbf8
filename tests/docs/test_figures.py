"""The checks the documentation's figures pass at build time (docs/figure_checks.py), and the
performance page's figures, which read their numbers from the page's tables."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402

DOCS = Path(__file__).resolve().parents[2] / "docs"


@pytest.fixture
def docs(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """The documentation's folder as the build runs its scripts: current and importable."""
    monkeypatch.syspath_prepend(str(DOCS))
    monkeypatch.chdir(DOCS)
    yield
    plt.close("all")


def _line_under_legend(ax: Axes) -> None:
    ax.plot([0, 1], [0.9, 0.9], label="flat")
    ax.set_ylim(0, 1)
    ax.legend(loc="upper right")


def _long_segment_under_legend(ax: Axes) -> None:
    # Two points far apart: only the straight stretch between them runs under the legend.
    ax.plot([0, 1], [0.0, 1.0], label="diagonal")
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.legend(loc="center")


def _bar_under_legend(ax: Axes) -> None:
    ax.bar([0, 1, 2], [1.0, 1.0, 1.0], label="bars")
    ax.legend(loc="upper center")


def _legend_beside(ax: Axes) -> None:
    ax.plot([0, 1], [0.9, 0.9], label="flat")
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0))


def _legend_in_an_empty_corner(ax: Axes) -> None:
    ax.plot([0, 1], [0.0, 0.1], label="low")
    ax.set_ylim(0, 1)
    ax.legend(loc="upper right")


@pytest.mark.parametrize(
    ("draw", "covered"),
    [
        (_line_under_legend, True),
        (_long_segment_under_legend, True),
        (_bar_under_legend, True),
        (_legend_beside, False),
        (_legend_in_an_empty_corner, False),
    ],
    ids=lambda case: getattr(case, "__name__", str(case)).strip("_"),
)
def test_legend_overlaps(docs: None, draw: Callable[[Axes], None], covered: bool) -> None:
    from figure_checks import check_figure, legend_overlaps

    fig, ax = plt.subplots(figsize=(4, 3), layout="constrained")
    draw(ax)
    assert bool(legend_overlaps(fig)) == covered
    if covered:
        with pytest.raises(ValueError, match="a legend covers"):
            check_figure(fig)


@pytest.mark.parametrize("name", ["product", "propagators", "krylov", "mpi", "entropy"])
def test_performance_figures_draw_the_pages_tables(docs: None, name: str) -> None:
    import performance_figures

    getattr(performance_figures, name)()
    (number,) = plt.get_fignums()
    assert plt.figure(number).axes


def test_a_table_row_that_does_not_parse_is_an_error(docs: None) -> None:
    from performance_figures import rows

    block = ["# a comment", "a b c", "-----", "1 2 3", "1 2"]
    with pytest.raises(ValueError, match="2 fields where 3 were expected"):
        rows(block, ["a", "b", "c"])
    assert rows(block[:4], ["a", "b", "c"]) == [{"a": "1", "b": "2", "c": "3"}]
