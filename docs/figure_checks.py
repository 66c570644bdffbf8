"""What every figure of the documentation must satisfy before it is written: no legend
covers the data it explains. The gallery's scraper and the performance page's figures
call :func:`check_figure` on each figure they save."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np
from matplotlib.axes import Axes
from matplotlib.collections import Collection
from matplotlib.figure import Figure
from matplotlib.legend import Legend
from matplotlib.patches import Rectangle
from matplotlib.transforms import Bbox

# Points along each drawn segment, so a legend over the middle of a long straight
# stretch between two data points counts as covering it.
_SAMPLES_PER_SEGMENT = 16


def _along(points: np.ndarray) -> np.ndarray:
    """The points of a polyline (in pixels) and evenly spaced ones between them."""
    if len(points) < 2:
        return points
    steps = np.linspace(0.0, 1.0, _SAMPLES_PER_SEGMENT, endpoint=False)
    starts, ends = points[:-1], points[1:]
    between = starts[:, None, :] + steps[None, :, None] * (ends - starts)[:, None, :]
    return np.concatenate([between.reshape(-1, 2), points[-1:]])


def _drawn_points(ax: Axes) -> Iterator[tuple[str, np.ndarray]]:
    """Each artist's data in pixels: lines, markers, error bars and bars."""
    for line in ax.get_lines():
        if not line.get_visible():
            continue
        xy = np.column_stack(line.get_data()).astype(float)
        xy = xy[np.isfinite(xy).all(axis=1)]
        pixels = line.get_transform().transform(xy) if len(xy) else xy
        drawn = line.get_linestyle() not in ("None", "none", "", " ")
        yield str(line.get_label()), _along(pixels) if drawn else pixels
    for collection in ax.collections:
        if not collection.get_visible():
            continue
        yield from _collection_points(collection)
    for patch in ax.patches:
        if isinstance(patch, Rectangle) and patch.get_visible():
            box = patch.get_window_extent()
            xs = np.linspace(box.x0, box.x1, 8)
            ys = np.linspace(box.y0, box.y1, 8)
            yield str(patch.get_label()), np.array([(x, y) for x in xs for y in ys])


def _collection_points(collection: Collection) -> Iterator[tuple[str, np.ndarray]]:
    label = str(collection.get_label())
    offsets = collection.get_offsets()
    if len(offsets) and np.ndim(offsets) == 2 and len(collection.get_paths()) <= 1:
        yield label, collection.get_offset_transform().transform(np.asarray(offsets, float))
    for path in collection.get_paths() if len(collection.get_paths()) > 1 else []:
        pixels = collection.get_transform().transform(path.vertices)
        yield label, _along(pixels)


def _covered(legend: Legend, ax: Axes) -> list[str]:
    box: Bbox = legend.get_window_extent()
    view: Bbox = ax.get_window_extent()
    found = []
    for label, points in _drawn_points(ax):
        if not len(points):
            continue
        inside_view = (
            (points[:, 0] >= view.x0)
            & (points[:, 0] <= view.x1)
            & (points[:, 1] >= view.y0)
            & (points[:, 1] <= view.y1)
        )
        under = (
            (points[:, 0] > box.x0)
            & (points[:, 0] < box.x1)
            & (points[:, 1] > box.y0)
            & (points[:, 1] < box.y1)
        )
        if np.any(inside_view & under):
            found.append(label if not label.startswith("_") else "an unlabelled line")
    return found


def legend_overlaps(fig: Figure) -> list[str]:
    """One line per legend that lies over plotted data, naming the axes and the data."""
    fig.draw_without_rendering()
    found = []
    for number, ax in enumerate(fig.axes):
        legends = [ax.get_legend(), *fig.legends]
        for legend in legends:
            if legend is None or not legend.get_visible():
                continue
            covered = _covered(legend, ax)
            if covered:
                title = ax.get_title() or ax.get_ylabel() or f"axes {number}"
                found.append(f"a legend covers {', '.join(covered)} in {title!r}")
    return found


def check_figure(fig: Figure) -> None:
    """Raises ValueError when a legend covers data."""
    problems = legend_overlaps(fig)
    if problems:
        raise ValueError("; ".join(problems))


def checked_scraper(block: object, block_vars: dict[str, object], gallery_conf: object) -> str:
    """sphinx-gallery's matplotlib scraper, once every open figure has passed the checks."""
    import matplotlib.pyplot as plt
    from sphinx_gallery.scrapers import matplotlib_scraper

    for number in plt.get_fignums():
        try:
            check_figure(plt.figure(number))
        except ValueError as err:
            raise ValueError(f"{block_vars['src_file']}: {err}") from None
    return str(matplotlib_scraper(block, block_vars, gallery_conf))


def _get_sg_image_scraper() -> object:
    """How sphinx-gallery finds the scraper of a module named in image_scrapers."""
    return checked_scraper
