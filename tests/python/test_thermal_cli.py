"""The command line: python -m spinflux thermal and spectrum."""

from __future__ import annotations

import argparse
import io
import json
import math
import re
from pathlib import Path

import numpy as np
import pytest

import spinflux
import spinflux._cli as cli
from spinflux._cli.spectrum import parse_q

from dense_oracle import THREADS


def run(*args: str) -> str:
    out = io.StringIO()
    assert cli.main([*args, "--threads", str(THREADS)], out=out) == 0
    return out.getvalue()


def table(text: str) -> np.ndarray:
    rows: np.ndarray = np.loadtxt(io.StringIO(text), comments="#", ndmin=2)
    return rows


def test_thermal_table_against_exact_sums(tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    path = tmp_path / "thermal.png"
    text = run(
        "thermal",
        "--n",
        "6",
        "--open",
        "--h",
        "0.6",
        "--betas",
        "0:2:3",
        "--samples",
        "12",
        "--plot",
        str(path),
    )
    rows = table(text)
    assert rows.shape == (3, 5)
    w = np.linalg.eigvalsh(spinflux.ising_chain(6, h=0.6).to_matrix())
    for beta, energy, energy_error, heat, heat_error in rows:
        p = np.exp(-beta * (w - w[0]))
        p /= p.sum()
        exact = p @ w
        assert abs(energy - exact) <= 3 * energy_error + 1e-7
        assert abs(heat - beta**2 * (p @ (w - exact) ** 2)) <= 3 * heat_error + 1e-7
    assert "12 random states (seed 0)" in text
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_spectrum_sum_rule_and_positivity(tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    path = tmp_path / "spectrum.png"
    text = run(
        "spectrum",
        "--n",
        "6",
        "--q",
        "pi/3",
        "--op",
        "Sx",
        "--omegas",
        "0:12:25",
        "--moments",
        "128",
        "--periodic",
        "--plot",
        str(path),
    )
    rows = table(text)
    assert rows.shape == (25, 2) and rows[:, 1].min() > -1e-10
    matrix = spinflux.xxz_chain(6, periodic=True).to_matrix()
    ground = np.linalg.eigh(matrix)[1][:, 0]
    sq = sum(
        np.exp(-1j * math.pi / 3 * j)
        / (2 * math.sqrt(6))
        * spinflux.Hamiltonian([("I" * j + "X" + "I" * (5 - j), 1.0)]).to_matrix()
        for j in range(6)
    )
    rule = float(re.search(r"<S_-q S_q> = ([0-9.]+)", text)[1])
    assert rule == pytest.approx(np.linalg.norm(sq @ ground) ** 2, abs=1e-9)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("pi", math.pi),
        ("pi/2", math.pi / 2),
        ("2pi/3", 2 * math.pi / 3),
        ("0.5*pi", math.pi / 2),
        ("-pi", -math.pi),
        ("1.25", 1.25),
    ],
)
def test_parse_q(text: str, value: float) -> None:
    assert parse_q(text) == pytest.approx(value, rel=1e-15)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["thermal", "--samples", "0"], "samples must be at least 1"),
        (["thermal", "--betas", "1,-1"], r"betas\[1\] is -1.0"),
        (["spectrum", "--q", "tau"], "cannot read q 'tau'"),
        (["spectrum", "--moments", "0"], "moments must be at least 1"),
    ],
)
def test_bad_arguments_exit_with_a_message(
    capsys: pytest.CaptureFixture[str], args: list[str], message: str
) -> None:
    with pytest.raises(SystemExit) as exit_info:
        cli.main([*args, "--n", "4"], out=io.StringIO())
    assert exit_info.value.code == 2
    assert re.search(message, capsys.readouterr().err)


def test_parse_q_refuses_text() -> None:
    with pytest.raises(argparse.ArgumentTypeError):
        parse_q("pi/0")


def test_spectrum_without_scipy_names_the_extra(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    for name in ("scipy", "scipy.sparse", "scipy.sparse.linalg"):
        monkeypatch.setitem(__import__("sys").modules, name, None)
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["spectrum", "--n", "4"], out=io.StringIO())
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert err == (
        "python -m spinflux: error: spectrum needs SciPy for the ground state: "
        "pip install 'spinflux[spectrum]' (or pip install scipy)\n"
    )


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["thermal", "--rtol", "0"], r"error: --rtol 0: rtol must be in \(0, 1\), got 0$"),
        (["thermal", "--n", "-2"], "error: --n -2: the number of qubits must be between 1"),
        (["spectrum", "--threads", "0"], "error: --threads 0: threads must be at least 1"),
    ],
)
def test_messages_name_the_flag_typed(
    capsys: pytest.CaptureFixture[str], args: list[str], message: str
) -> None:
    with pytest.raises(SystemExit) as exit_info:
        cli.main([args[0], "--n", "4", *args[1:]], out=io.StringIO())
    assert exit_info.value.code == 2
    assert re.search(message, capsys.readouterr().err.strip())


def test_negative_ranges_and_wave_numbers_read_as_values() -> None:
    common = ["--n", "4", "--moments", "64", "--omegas", "-1:1:5"]
    spaced = run("spectrum", *common, "--q", "-pi/2", "--delta", "-0.5")
    joined = run(
        "spectrum", "--n", "4", "--moments", "64", "--omegas=-1:1:5", "--q=-pi/2", "--delta=-0.5"
    )
    assert spaced == joined and "q = -1.5708" in spaced
    np.testing.assert_allclose(table(spaced)[:, 0], np.linspace(-1, 1, 5))


@pytest.mark.parametrize(
    ("args", "letter", "q"),
    [
        (["--model", "xxz"], "Z", math.pi),
        (["--model", "ising", "--op", "Sx", "--q", "pi/3"], "X", math.pi / 3),
    ],
)
def test_spectrum_default_grid_holds_the_weight_finer_than_the_kernel(
    args: list[str], letter: str, q: float
) -> None:
    n = 6
    text = run("spectrum", "--n", str(n), "--periodic", *args)
    rows = table(text)
    width = float(re.search(r"peak width about ([0-9.e-]+)", text)[1])
    assert np.all(np.diff(rows[:, 0]) > 0) and np.diff(rows[:, 0]).max() < width
    # All the weight the dense sum rule <S_-q S_q> gives ...
    build = spinflux.xxz_chain if args[1] == "xxz" else spinflux.ising_chain
    ground = np.linalg.eigh(build(n, periodic=True).to_matrix())[1][:, 0]
    sq = sum(
        np.exp(-1j * q * j)
        / (2 * math.sqrt(n))
        * spinflux.Hamiltonian([("I" * j + letter + "I" * (n - 1 - j), 1.0)]).to_matrix()
        for j in range(n)
    )
    rule = np.linalg.norm(sq @ ground) ** 2
    assert np.trapezoid(rows[:, 1], rows[:, 0]) == pytest.approx(rule, rel=1e-3)
    # ... on a grid that ends some peak widths past it on either side.
    strong = rows[rows[:, 1] > 1e-3 * rows[:, 1].max(), 0]
    assert strong[0] - 10 * width < rows[0, 0] and rows[-1, 0] < strong[-1] + 10 * width


def test_spectrum_warns_below_a_sensible_number_of_moments(
    capsys: pytest.CaptureFixture[str],
) -> None:
    run("spectrum", "--n", "4", "--moments", "64")
    assert capsys.readouterr().err == ""
    run("spectrum", "--n", "4", "--moments", "8")
    err = capsys.readouterr().err
    assert re.fullmatch(
        r"python -m spinflux: warning: --moments 8: each peak is broadened to "
        r"about [0-9.]+ of a band [0-9.]+ wide; S\(q, omega\) shows its peaks "
        r"from about 64 moments\n",
        err,
    ), err


@pytest.mark.parametrize(
    "args",
    [
        ["thermal", "--n", "4", "--betas", "0:2:3", "--samples", "3"],
        ["spectrum", "--n", "4", "--moments", "64", "--omegas", "0:4:5"],
    ],
    ids=["thermal", "spectrum"],
)
def test_csv_and_json_hold_the_table_at_full_precision(args: list[str]) -> None:
    rows = table(run(*args))
    csv_text = run(*args, "--format", "csv")
    names = csv_text.splitlines()[0]
    cells = np.loadtxt(io.StringIO(csv_text), delimiter=",", skiprows=1, ndmin=2)
    document = json.loads(run(*args, "--format", "json"))
    assert names in ("beta,energy,energy_error,specific_heat,heat_error", 'omega,"S(q,omega)"')
    # (eigsh's random start leaves the ground state's last bits to chance.)
    np.testing.assert_allclose(np.array(document["rows"], dtype=float), cells, atol=1e-12)
    np.testing.assert_allclose(cells, rows, atol=1e-8)
    assert not np.array_equal(cells, rows)  # more digits than the table's


def test_thermal_progress_bar_runs_over_every_samples_steps(
    capsys: pytest.CaptureFixture[str],
) -> None:
    pytest.importorskip("tqdm")
    args = ["thermal", "--n", "6", "--betas", "0:2:5", "--samples", "3", "--seed", "2"]
    plain = run(*args)
    capsys.readouterr()
    assert run(*args, "--progress") == plain  # the same table, the bar on stderr
    frames = [f.strip() for f in capsys.readouterr().err.replace("\n", "\r").split("\r")]
    bars = [frame for frame in frames if frame]
    # 3 samples of 5 steps (the first, to beta = 0, of zero length).
    assert bars[-1].startswith("thermal, step 15/15: 100%|")
    pattern = r"thermal, step \d+/15: +\d+%\|[^|]*\| \[[0-9:]+<[0-9:?]+\]"
    assert all(re.fullmatch(pattern, frame) for frame in bars), bars
    got = spinflux.thermal(spinflux.ising_chain(6), [0.5, 1.0], samples=2, seed=4, progress=True)
    want = spinflux.thermal(spinflux.ising_chain(6), [0.5, 1.0], samples=2, seed=4)
    np.testing.assert_array_equal(got.energy, want.energy)
