"""The command line's XXZ quench under ``mpirun -np P``: from a basis state it runs in the
magnetisation sector across the ranks, as it does in one process."""

from __future__ import annotations

import io
import json

import numpy as np
import pytest

mpi = pytest.importorskip("spinflux.mpi")
from mpi4py import MPI  # noqa: E402

from spinflux import _cli  # noqa: E402

COMM = MPI.COMM_WORLD
ARGS = ["quench", "--model", "xxz", "--n", "12", "--times", "0:1:3", "--entropy", "--threads", "1"]


def quench(args: list[str]) -> dict[str, object] | None:
    out = io.StringIO()
    assert _cli.main([*args, "--format", "json"], out=out) == 0
    text = out.getvalue()
    return json.loads(text) if text else None


def test_the_xxz_quench_runs_in_the_sector_across_ranks(monkeypatch: pytest.MonkeyPatch) -> None:
    if COMM.Get_size() == 1:
        pytest.skip("one rank runs the quench as one process")
    got = quench(ARGS)
    # Built in the sector only: the full space's state would take 2**12 amplitudes.
    made = []
    real = mpi.product_state
    monkeypatch.setattr(mpi, "product_state", lambda *a, **k: made.append(k) or real(*a, **k))
    quench(ARGS)
    assert made and all(k.get("sector") is not None for k in made)
    monkeypatch.undo()
    import spinflux._cli.quench

    monkeypatch.setattr(spinflux._cli.quench, "mpi_world_size", lambda: 1)
    alone = quench(ARGS)
    if COMM.Get_rank() != 0:
        assert got is None
        return
    assert got is not None and alone is not None
    assert got["header"] == alone["header"]
    assert any("evolved in the sector of 6 ones" in line for line in got["header"])
    assert got["columns"] == alone["columns"]
    np.testing.assert_allclose(
        np.asarray(got["rows"], dtype=float), np.asarray(alone["rows"], dtype=float), atol=1e-12
    )
