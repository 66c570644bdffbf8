"""Runs saved in a magnetisation sector: the file holds the sector's amplitudes, load says
which sector, a resume goes on there, and full-space files are what they were."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import scipy.linalg

import spinflux
from spinflux import Sector

from dense_oracle import THREADS
from stopped_runs import stopping_at

h5py = pytest.importorskip("h5py")

N = 8
S = Sector(N, ones=4)
TIMES = np.linspace(0.0, 1.2, 7)


def run(path: Path, sector: Sector | None = S, **kwargs: Any) -> Any:
    """An XXZ quench from two basis states (a batch), an observable and an entropy."""
    H = spinflux.xxz_chain(N, delta=0.6)
    patterns = ("01010101", "00110011")
    if sector is None:
        psi = np.stack([spinflux.product_state(p) for p in patterns], axis=1)
    else:
        psi = np.stack([sector.product_state(p) for p in patterns], axis=1)
    return spinflux.evolve(
        H,
        psi,
        TIMES,
        observables={"z0": spinflux.Hamiltonian([("Z" + "I" * (N - 1), 1.0)])},
        entropies={"half": list(range(N // 2))},
        threads=THREADS,
        save=path,
        sector=sector,
        **kwargs,
    )


def test_a_run_in_a_sector_is_saved_and_loaded_there(tmp_path: Path) -> None:
    path = tmp_path / "run.h5"
    result = run(path, save_states="all")
    loaded = spinflux.load(path)
    assert result.sector == S and loaded.sector == S
    assert loaded.state.shape == (S.dimension, 2)
    for name in ("times", "state", "overlaps"):
        assert np.array_equal(getattr(loaded, name), getattr(result, name)), name
    for table in ("observables", "entropies"):
        for key, values in getattr(result, table).items():
            assert np.array_equal(getattr(loaded, table)[key], values), key
    with h5py.File(path, "r") as f:
        assert f["states"].shape == (len(TIMES), 2, S.dimension)
        assert json.loads(f.attrs["sector"]) == {"num_qubits": N, "ones": 4}
        kept = f["states"][3, 1]  # the second column at t = 0.6
    # The dense exponential of the full chain, restricted to the sector.
    H = spinflux.xxz_chain(N, delta=0.6).to_matrix()
    exact = scipy.linalg.expm(-1j * TIMES[3] * H) @ spinflux.product_state("00110011")
    np.testing.assert_allclose(S.embed(kept), exact, atol=1e-9)
    np.testing.assert_allclose(S.project(exact), kept, atol=1e-9)
    assert "evolved in the sector of 4 ones (sum Z = 0), dimension 70 of 2^8" in (
        spinflux._store.describe_file(path)
    )


@pytest.mark.parametrize("records", [1, 6, 9])
def test_a_stopped_run_in_a_sector_resumes_there_to_the_same_bits(
    tmp_path: Path, records: int
) -> None:
    whole = run(tmp_path / "whole.h5", save_states=3)
    path = tmp_path / "run.h5"
    with stopping_at(records), pytest.raises(KeyboardInterrupt):
        run(path, save_states=3)
    resumed = run(path, save_states=3, resume=True)
    for result in (resumed, spinflux.load(path)):
        assert result.sector == S
        assert np.array_equal(result.state, whole.state)
        assert np.array_equal(result.overlaps, whole.overlaps)
        assert np.array_equal(result["half"], whole["half"])
    assert (tmp_path / "run.h5").read_bytes() == (tmp_path / "whole.h5").read_bytes()


@pytest.mark.parametrize(
    ("saved_in", "resumed_in", "message"),
    [
        (S, None, "it was run in Sector(8, ones=4), this call runs in the full space"),
        (None, S, "it was run in the full space, this call runs in Sector(8, ones=4)"),
    ],
)
def test_a_resume_in_another_space_is_refused(
    tmp_path: Path, saved_in: Sector | None, resumed_in: Sector | None, message: str
) -> None:
    path = tmp_path / "run.h5"
    run(path, saved_in)
    before = path.read_bytes()
    with pytest.raises(ValueError) as error:
        run(path, resumed_in, resume=True)
    assert str(error.value) == f"cannot resume {path}: {message}: resume it in the space it " + (
        "was run in"
    )
    assert path.read_bytes() == before


def test_a_resume_in_another_sector_is_refused(tmp_path: Path) -> None:
    path = tmp_path / "run.h5"
    H = spinflux.xxz_chain(N)
    three = Sector(N, ones=3)
    spinflux.evolve(H, S.product_state("01010101"), [0.5], sector=S, save=path)
    with pytest.raises(
        ValueError,
        match=r"run in Sector\(8, ones=4\), this call runs in "
        r"Sector\(8, ones=3\)",
    ):
        spinflux.evolve(
            H, three.product_state("01010100"), [0.5], sector=three, save=path, resume=True
        )


def test_a_full_space_run_is_written_as_before(tmp_path: Path) -> None:
    """A full-space file keeps format 1 (every version reads it) with no sector in it."""
    path = tmp_path / "run.h5"
    result = run(path, None)
    assert result.sector is None and spinflux.load(path).sector is None
    with h5py.File(path, "r") as f:
        assert f.attrs["format"] == "spinflux run 1"
        assert "sector" not in f.attrs and b"sector" not in f.attrs["run_attributes"]
    run(tmp_path / "sector.h5")
    with h5py.File(tmp_path / "sector.h5", "r") as f:
        # A reader of format 1 refuses it rather than take 70 amplitudes for a state.
        assert f.attrs["format"] == "spinflux run 2"


def test_a_sector_that_does_not_fit_the_states_is_named(tmp_path: Path) -> None:
    path = tmp_path / "run.h5"
    run(path)
    with h5py.File(path, "r+") as f:  # as a damaged file without attribute digests
        del f.attrs["run_attributes"], f.attrs["attributes_sha256"]
        f.attrs["sector"] = json.dumps({"num_qubits": N, "ones": 3})
    with pytest.raises(OSError, match="its states have 70 amplitudes, Sector\\(8, ones=3\\) 56"):
        spinflux.load(path)


@pytest.mark.parametrize(
    "block",
    [Sector(N, ones=4, momentum=0), Sector(N, flip=1), Sector(N, ones=4, momentum=2, flip=-1)],
    ids=repr,
)
def test_a_run_in_a_symmetry_block_is_refused_before_a_file_is_written(
    tmp_path: Path, block: Sector
) -> None:
    # A run file names no symmetry block: written as its magnetisation sector's, it would be
    # read back (and resumed) in a space of another length.
    path = tmp_path / "run.h5"
    H = spinflux.xxz_chain(N, delta=0.5, periodic=True)
    psi = np.random.default_rng(3).standard_normal(block.dimension) + 0j
    with pytest.raises(ValueError, match=r"cannot save a run in Sector\(.*symmetry block"):
        spinflux.evolve(H, psi, [0.5], sector=block, save=path)
    assert not path.exists()
