"""The performance page's figures, drawn at build time from the tables on that page.

The numbers live in ``performance.md`` only: each function here finds its table by the
section that holds it, reads it as the page prints it, and draws it. The page calls them
through matplotlib's plot directive (``{plot} performance_figures.py product``), which runs
this file from the documentation's folder.
"""

from __future__ import annotations

import re
from pathlib import Path

import matplotlib.pyplot as plt
from figure_checks import check_figure
from matplotlib.figure import Figure

PAGE = Path("performance.md")

_HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*$")


def section_lines(title: str, page: Path = PAGE) -> list[str]:
    """The lines of the section headed *title*, up to the next heading (of any level);
    lines inside fenced blocks are never headings, so a table's own '#' comments stay."""
    lines = page.read_text(encoding="utf-8").splitlines()
    fenced = False
    start = None
    for number, line in enumerate(lines):
        if line.startswith("```"):
            fenced = not fenced
            continue
        heading = None if fenced else _HEADING.match(line)
        if heading is None:
            continue
        if start is not None:
            return lines[start:number]
        if heading[2] == title:
            start = number + 1
    if start is None:
        raise ValueError(f"{page} has no section {title!r}")
    return lines[start:]


def text_blocks(title: str) -> list[list[str]]:
    """The fenced ``text`` blocks of a section, each a list of its lines."""
    blocks: list[list[str]] = []
    current: list[str] | None = None
    for line in section_lines(title):
        if current is None and line.strip() == "```text":
            current = []
        elif current is not None and line.strip() == "```":
            blocks.append(current)
            current = None
        elif current is not None:
            current.append(line)
    return blocks


def rows(block: list[str], columns: list[str]) -> list[dict[str, str]]:
    """The rows of a printed table: every line that is not a '#' comment, a rule of dashes
    or the column line above that rule, split at white space ('|' separates groups only)."""
    lines = [line for line in block if line.strip() and not line.lstrip().startswith("#")]
    rule = next((i for i, line in enumerate(lines) if set(line.strip()) == {"-"}), None)
    if rule is not None:
        lines = lines[rule + 1 :]
    table = []
    for line in lines:
        fields = line.replace("|", " ").split()
        if len(fields) != len(columns):
            raise ValueError(f"{len(fields)} fields where {len(columns)} were expected: {line!r}")
        table.append(dict(zip(columns, fields)))
    return table


def markdown_rows(title: str) -> list[list[str]]:
    """The body rows of the first Markdown table of a section."""
    cells = [
        [cell.strip() for cell in line.strip().strip("|").split("|")]
        for line in section_lines(title)
        if line.startswith("|")
    ]
    return cells[2:]


def _legend_above(fig: Figure, columns: int) -> None:
    """One legend for the whole figure, above the axes, where it covers nothing."""
    fig.legend(loc="outside upper center", ncols=columns, frameon=False)


def _finish(fig: Figure) -> None:
    check_figure(fig)
    plt.show()


def product() -> None:
    """The product's time over the memory limit, per chain, thread count and path."""
    columns = ["model", "n", "K", "thr", "path", "prod", "loop", "loop_prod", "limit", "x_lim"]
    table = rows(text_blocks("One product of H with a state")[0], columns)
    cases = list(dict.fromkeys(f"{r['model']}\nn = {r['n']}" for r in table))
    threads = list(dict.fromkeys(r["thr"] for r in table))
    paths = list(dict.fromkeys(r["path"] for r in table))
    fig, axes = plt.subplots(
        1, len(threads), figsize=(8, 3.4), sharey=True, layout="constrained", squeeze=False
    )
    width = 0.8 / len(paths)
    for ax, thr in zip(axes[0], threads):
        for k, path in enumerate(paths):
            values = [float(r["x_lim"]) for r in table if r["thr"] == thr and r["path"] == path]
            ax.bar(
                [i + (k - (len(paths) - 1) / 2) * width for i in range(len(cases))],
                values,
                width,
                label=path if thr == threads[0] else None,
                color=f"C{k}",
            )
        ax.axhline(1.0, color="k", lw=0.8, ls=":")
        ax.set_xticks(range(len(cases)), cases, fontsize="small")
        ax.set_yscale("log")
        ax.set_title(f"{thr} thread{'s' if thr != '1' else ''}", fontsize="medium")
    axes[0, 0].set_ylabel("time of a product / memory limit")
    _legend_above(fig, len(paths))
    _finish(fig)


def propagators() -> None:
    """One step of each propagator against SciPy's and QuSpin's, in seconds."""
    columns = [
        "model",
        "n",
        "K",
        "thr",
        "higham",
        "krylov",
        "scipy",
        "quspin",
        "sp_hi",
        "sp_kr",
        "qs_hi",
        "qs_kr",
        "e_hi",
        "e_kr",
        "e_sp",
        "e_qs",
        "mem_hi",
        "mem_kr",
    ]
    table = rows(text_blocks("The propagators against SciPy and QuSpin")[0], columns)
    methods = [
        ("higham", "Spinflux, Taylor"),
        ("krylov", "Spinflux, Lanczos"),
        ("scipy", "SciPy expm_multiply"),
        ("quspin", "QuSpin expm_multiply_parallel"),
    ]
    models = list(dict.fromkeys(r["model"] for r in table))
    fig, axes = plt.subplots(
        1, len(models), figsize=(8, 3.6), sharey=True, layout="constrained", squeeze=False
    )
    width = 0.8 / len(methods)
    for ax, model in zip(axes[0], models):
        chosen = [r for r in table if r["model"] == model]
        for k, (key, name) in enumerate(methods):
            ax.bar(
                [i + (k - (len(methods) - 1) / 2) * width for i in range(len(chosen))],
                [float(r[key]) for r in chosen],
                width,
                label=name if model == models[0] else None,
                color=f"C{k}",
            )
        ax.set_xticks(
            range(len(chosen)),
            [f"{r['thr']} thread{'s' if r['thr'] != '1' else ''}" for r in chosen],
        )
        ax.set_yscale("log")
        ax.set_title(f"{model}, n = {chosen[0]['n']}", fontsize="medium")
    axes[0, 0].set_ylabel("time of one step (s)")
    _legend_above(fig, 2)
    _finish(fig)


def mpi() -> None:
    """The single process's time over each rank count's, with outboxes and with messages."""
    columns = ["busy", "model", "ranks", "threads", "time", "speed", "peak", "model_mib", "ratio"]
    blocks = text_blocks("Across MPI ranks")
    sizes = [("n = 24", blocks[0]), ("n = 26", blocks[1])]
    fig, axes = plt.subplots(
        1, len(sizes), figsize=(8, 3.4), sharey=True, layout="constrained", squeeze=False
    )
    models = list(dict.fromkeys(r["model"] for r in rows(blocks[0], columns)))
    for ax, (size, block) in zip(axes[0], sizes):
        table = rows(block, columns)
        for k, model in enumerate(models):
            for kind, style in (("outboxes", "-"), ("messages", "--")):
                chosen = [
                    r
                    for r in table
                    if r["model"] == model
                    and (r["ranks"] == "1" or r["ranks"].endswith("m") == (kind == "messages"))
                ]
                if len(chosen) < 2:
                    continue
                ax.plot(
                    [int(r["ranks"].rstrip("m")) for r in chosen],
                    [float(r["speed"]) for r in chosen],
                    style,
                    marker="o",
                    color=f"C{k}",
                    label=f"{model}, {kind}" if size == sizes[0][0] else None,
                )
        ax.axhline(1.0, color="k", lw=0.8, ls=":")
        ax.set_xticks([1, 2, 4])
        ax.set_xlabel("ranks (12 cores in all)")
        ax.set_title(size, fontsize="medium")
    axes[0, 0].set_ylabel("speed (one process's time / this)")
    _legend_above(fig, 4)
    _finish(fig)


def entropy() -> None:
    """The time of a quench with --entropy over the time without, this build and the one
    before."""
    table = markdown_rows("Entropies beside the evolution")
    cases = list(dict.fromkeys((case, cores) for case, cores, *_ in table))
    builds = list(dict.fromkeys(row[2] for row in table))
    fig, ax = plt.subplots(figsize=(8, 3.4), layout="constrained")
    width = 0.8 / len(builds)
    for k, build in enumerate(builds):
        ratios = {(case, cores): float(r) for case, cores, b, *_, r in table if b == build}
        ax.bar(
            [i + (k - (len(builds) - 1) / 2) * width for i in range(len(cases))],
            [ratios[c] for c in cases],
            width,
            color=f"C{k}",
            label="this build" if build == "this" else f"the build {build}",
        )
    ax.axhline(1.0, color="k", lw=0.8, ls=":")
    ax.set_xticks(
        range(len(cases)),
        [f"{case}\n{cores} cores" for case, cores in cases],
        fontsize="small",
    )
    ax.set_ylabel("time with --entropy / without")
    _legend_above(fig, len(builds))
    _finish(fig)


_KRYLOV_BUILDS = {
    "new": "new: one parallel region per step",
    "main": "main: four regions per step of the basis",
}


def krylov() -> None:
    """A Lanczos step's cost in products, both layouts, idle and with other cores busy."""
    (block,) = text_blocks("Krylov under load")
    columns = [
        "threads",
        "busy",
        "model",
        "n",
        "build",
        "evolve",
        "steps",
        "step",
        "product",
        "apply",
        "step_product",
        "over_main",
        "sp_over_main",
    ]
    # The block holds one printed table per load; their rows are the lines of cells whose
    # first cell is a thread count.
    table = []
    for line in block:
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if line.startswith("|") and cells[0].isdigit():
            if len(cells) != len(columns):
                raise ValueError(f"{len(cells)} cells where {len(columns)} were expected: {line!r}")
            table.append(dict(zip(columns, cells)))
    loads = list(dict.fromkeys((r["threads"], r["busy"]) for r in table))
    builds = list(dict.fromkeys(r["build"] for r in table))
    fig, axes = plt.subplots(
        1, len(loads), figsize=(9, 3.4), sharey=True, layout="constrained", squeeze=False
    )
    width = 0.8 / len(builds)
    for ax, (threads, busy) in zip(axes[0], loads):
        chosen = [r for r in table if (r["threads"], r["busy"]) == (threads, busy)]
        cases = list(dict.fromkeys(f"{r['model']}\nn = {r['n']}" for r in chosen))
        for k, build in enumerate(builds):
            ax.bar(
                [i + (k - (len(builds) - 1) / 2) * width for i in range(len(cases))],
                [float(r["step_product"]) for r in chosen if r["build"] == build],
                width,
                color=f"C{k}",
                label=_KRYLOV_BUILDS.get(build, build) if (threads, busy) == loads[0] else None,
            )
        ax.axhline(1.0, color="k", lw=0.8, ls=":")
        ax.set_xticks(range(len(cases)), cases, fontsize="small")
        plural = "s" if threads != "1" else ""
        ax.set_title(f"{threads} thread{plural}, {busy} other busy", fontsize="medium")
    axes[0, 0].set_ylabel("time of a step / one product")
    _legend_above(fig, len(builds))
    _finish(fig)
