"""The command line's figure of a quench (matplotlib, imported only when drawing)."""

from __future__ import annotations

from pathlib import Path

from spinflux._evolve import Evolution


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError as err:
        raise ImportError(
            "--plot needs matplotlib: pip install 'spinflux[plot]' (or pip install matplotlib)"
        ) from err


def check_plot_path(path: str) -> None:
    folder = Path(path).resolve().parent
    if not folder.is_dir():
        raise ValueError(f"--plot {path!r}: the folder {str(folder)!r} does not exist")


def plot(result: Evolution, title: str, path: str) -> None:
    from matplotlib.figure import Figure

    entropy = result.entropies.get("entropy")
    rows = 2 if entropy is None else 3
    fig = Figure(figsize=(7, 2.5 * rows), layout="constrained")
    axes = fig.subplots(rows, 1, sharex=True)
    ax_m, ax_e = axes[0], axes[1]
    ax_m.plot(result.times, result["magnetisation"], marker=".")
    ax_m.set_ylabel("magnetisation")
    ax_e.plot(result.times, result.loschmidt_echo, marker=".", color="tab:red")
    ax_e.set_ylabel("Loschmidt echo")
    if entropy is not None:
        axes[2].plot(result.times, entropy, marker=".", color="tab:green")
        axes[2].set_ylabel("half-chain entropy")
    axes[-1].set_xlabel("t")
    fig.suptitle(title, fontsize="medium")
    fig.savefig(path, dpi=120)
