"""The figures the command line draws with --plot: every axis says what it shows and in
which unit (energies in J, the unit of the model's coefficients, so times in 1/J)."""

from __future__ import annotations

import io
from pathlib import Path
from typing import Any

import pytest

import spinflux._cli as cli

from dense_oracle import THREADS

matplotlib = pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402


@pytest.fixture
def drawn(monkeypatch: pytest.MonkeyPatch) -> list[Figure]:
    """The figures the command saves, in order, still open for inspection."""
    figures: list[Figure] = []
    save = Figure.savefig

    def keep(self: Figure, *args: Any, **kwargs: Any) -> None:
        figures.append(self)
        save(self, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", keep)
    return figures


def labels(fig: Figure) -> list[tuple[str, str]]:
    """Each panel's (x label, y label); a shared x axis is labelled on the lowest panel."""
    return [(ax.get_xlabel(), ax.get_ylabel()) for ax in fig.axes]


@pytest.mark.parametrize(
    ("command", "expected"),
    [
        (
            ["quench", "--n", "4", "--times", "0:1:3", "--entropy"],
            [
                ("", "magnetisation"),
                ("", "Loschmidt echo"),
                ("t (1/J)", "half-chain entropy (nats)"),
            ],
        ),
        (
            ["thermal", "--n", "4", "--betas", "0:1:3", "--samples", "2"],
            [("", "energy (J)"), ("β (1/J)", "specific heat")],
        ),
        (
            ["spectrum", "--n", "4", "--q", "pi", "--omegas", "0:4:5", "--moments", "64"],
            [("ω (J)", "S(q=3.142, ω) (1/J)")],
        ),
    ],
    ids=["quench", "thermal", "spectrum"],
)
def test_axes_name_their_units(
    command: list[str], expected: list[tuple[str, str]], drawn: list[Figure], tmp_path: Path
) -> None:
    path = tmp_path / "figure.png"
    argv = [*command, "--threads", str(THREADS), "--plot", str(path)]
    assert cli.main(argv, out=io.StringIO()) == 0
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    (fig,) = drawn
    assert labels(fig) == expected


def test_a_saved_runs_entropies_are_in_nats(drawn: list[Figure], tmp_path: Path) -> None:
    """show draws a file's entropies under the names it saved them with, still in nats."""
    import numpy as np

    import spinflux

    run = tmp_path / "run.h5"
    n = 4
    spinflux.evolve(
        spinflux.ising_chain(n),
        spinflux.product_state("0" * n),
        np.linspace(0, 1, 3),
        entropies={"S_left": [0]},
        save=str(run),
    )
    assert cli.main(["show", str(run), "--plot", str(tmp_path / "f.png")], out=io.StringIO()) == 0
    (fig,) = drawn
    assert labels(fig)[-1] == ("t (1/J)", "S_left (nats)")
