"""The command line: python -m spinflux quench."""

from __future__ import annotations

import io
import json
import os
import re
import select
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import spinflux
import spinflux._cli as cli
import spinflux._cli.quench as quenching
from spinflux._cli.common import build_model, parse_times
from spinflux._cli.table import evolution_rows, write_table

from dense_oracle import THREADS, dense, evolved


def run(*args: str) -> str:
    out = io.StringIO()
    assert cli.main(["quench", "--threads", str(THREADS), *args], out=out) == 0
    return out.getvalue()


def quench_command(*args: str) -> list[str]:
    """`python -m spinflux quench` with args, as a process of its own starts it."""
    return [sys.executable, "-m", "spinflux", "quench", *args]


def table(text: str) -> np.ndarray:
    rows: np.ndarray = np.loadtxt(io.StringIO(text), comments="#", ndmin=2)
    return rows


def _site_terms(n: int, letters: dict[int, str]) -> str:
    return "".join(letters.get(k, "I") for k in range(n))


@pytest.mark.parametrize(
    ("args", "terms", "pattern", "polarisation"),
    [
        (
            ["--model", "ising", "--n", "5", "--h", "0.7", "--j", "1.2", "--periodic"],
            [(_site_terms(5, {i: "Z", (i + 1) % 5: "Z"}), -1.2) for i in range(5)]
            + [(_site_terms(5, {i: "X"}), -0.7) for i in range(5)],
            "+++++",
            [("X", 1.0)] * 5,
        ),
        (
            ["--model", "xxz", "--n", "4", "--delta", "0.5", "--open"],
            [
                (_site_terms(4, {i: p, i + 1: p}), 0.5 if p == "Z" else 1.0)
                for i in range(3)
                for p in "XYZ"
            ],
            "0101",
            [("Z", 1.0), ("Z", -1.0), ("Z", 1.0), ("Z", -1.0)],
        ),
        (
            ["--n", "4", "--state", "+-10", "--method", "taylor", "--open"],
            [(_site_terms(4, {i: "Z", i + 1: "Z"}), -1.0) for i in range(3)]
            + [(_site_terms(4, {i: "X"}), -1.0) for i in range(4)],
            "+-10",
            [("X", 1.0), ("X", -1.0), ("Z", -1.0), ("Z", 1.0)],
        ),
    ],
    ids=["ising-periodic", "xxz-open-neel", "ising-open-pattern-taylor"],
)
def test_quench_table_against_dense(
    args: list[str],
    terms: list[tuple[str, float]],
    pattern: str,
    polarisation: list[tuple[str, float]],
) -> None:
    rows = table(run(*args, "--times", "0:2:9"))
    times = np.linspace(0.0, 2.0, 9)
    np.testing.assert_allclose(rows[:, 0], times, atol=1e-12)
    n = len(pattern)
    single = {"0": [1, 0], "1": [0, 1], "+": [1, 1], "-": [1, -1]}
    psi = np.ones(1)
    for char in pattern:
        psi = np.kron(psi, np.array(single[char], dtype=complex))
    psi /= np.linalg.norm(psi)
    m_op = dense([(_site_terms(n, {i: p}), s / n) for i, (p, s) in enumerate(polarisation)])
    states = [evolved(dense(terms), psi, t) for t in times]
    np.testing.assert_allclose(rows[:, 1], [np.vdot(s, m_op @ s).real for s in states], atol=1e-8)
    np.testing.assert_allclose(rows[:, 2], [abs(np.vdot(psi, s)) ** 2 for s in states], atol=1e-8)
    assert rows[0, 1] == pytest.approx(1.0) and rows[0, 2] == pytest.approx(1.0)


@pytest.mark.parametrize(("n", "state"), [(6, "plus"), (5, "0+1-0")])
def test_entropy_column_against_dense(n: int, state: str) -> None:
    text = run(
        "--n", str(n), "--state", state, "--h", "0.8", "--times", "0:2:5", "--entropy", "--periodic"
    )
    rows = table(text)
    assert rows.shape == (5, 4)
    assert f"entropy = von Neumann entanglement entropy of qubits 0..{n // 2 - 1}" in text
    pattern = quenching.initial_pattern(state, n)
    terms = [(_site_terms(n, {i: "Z", (i + 1) % n: "Z"}), -1.0) for i in range(n)]
    terms += [(_site_terms(n, {i: "X"}), -0.8) for i in range(n)]
    psi = spinflux_state(pattern)
    half = 2 ** (n // 2)
    for t, entropy in zip(rows[:, 0], rows[:, 3]):
        # The half chain is the leading qubits: the reduced state is M M^dagger.
        m = evolved(dense(terms), psi, t).reshape(half, -1)
        p = np.linalg.eigvalsh(m @ m.conj().T)
        p = p[p > 1e-14]
        assert entropy == pytest.approx(-np.sum(p * np.log(p)), abs=1e-8)
    assert rows[0, 3] == 0.0


def spinflux_state(pattern: str) -> np.ndarray:
    single = {"0": [1, 0], "1": [0, 1], "+": [1, 1], "-": [1, -1]}
    psi = np.ones(1, dtype=complex)
    for char in pattern:
        psi = np.kron(psi, np.array(single[char], dtype=complex) / np.linalg.norm(single[char]))
    return psi


def test_table_without_entropy_has_three_columns() -> None:
    text = run("--n", "4", "--times", "0:1:3")
    assert table(text).shape == (3, 3) and "entropy" not in text


@pytest.mark.parametrize(
    ("text", "expected"),
    [("0:5:51", np.linspace(0, 5, 51)), ("0,0.5,2", [0, 0.5, 2]), ("1.5", [1.5]), ("1:1:1", [1])],
)
def test_parse_times(text: str, expected: list[float]) -> None:
    np.testing.assert_allclose(parse_times(text), expected)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--times", "1:2"], "cannot read times '1:2'"),
        (["--times", "0:1:0"], "at least one time"),
        (["--times", "0,x"], "cannot read times"),
        (["--times", "0:inf:3"], "times must be finite"),
        (["--model", "heisenberg"], "invalid choice: 'heisenberg'"),
        (["--state", "up"], "--state 'up' is neither"),
        (["--n", "3", "--state", "+-"], "pattern of 3 characters"),
        (["--n", "0"], "between 1 and 62, got 0"),
        (["--model", "xxz", "--n", "1"], "at least 2 qubits"),
        (["--rtol", "0"], r"rtol must be in \(0, 1\)"),
        (["--threads", "0"], "threads must be at least 1, or -1 for every available core, got 0"),
        (["--h", "nan"], "h must be finite"),
        (["--n", "62"], "--n 62: one state vector takes .* GiB, but this machine has"),
    ],
)
def test_bad_arguments_exit_with_a_message(
    capsys: pytest.CaptureFixture[str], args: list[str], message: str
) -> None:
    out = io.StringIO()
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["quench", "--n", "4", *args], out=out)
    assert exit_info.value.code == 2
    assert out.getvalue() == ""
    assert re.search(message, capsys.readouterr().err)


@pytest.mark.parametrize(
    ("method", "held"), [("auto", "chebyshev quench holds 5"), ("krylov", "krylov quench holds 7")]
)
def test_quench_that_fits_one_vector_but_not_its_propagator_is_refused(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], method: str, held: str
) -> None:
    # The largest n whose single state vector fits this machine's memory: the
    # initial state, the current one and the propagator's vectors cannot (in the full
    # space; the symmetry blocks of |+...+> would fit).
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    n = (memory // 16).bit_length() - 1
    monkeypatch.setattr(quenching, "evolve_telling", lambda *a, **k: pytest.fail("evolved before"))
    with pytest.raises(SystemExit) as exit_info:
        cli.main(
            ["quench", "--n", str(n), "--method", method, "--no-symmetries"], out=io.StringIO()
        )
    assert exit_info.value.code == 2
    assert held in capsys.readouterr().err


def test_plot(tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    path = tmp_path / "quench.png"
    text = run("--n", "4", "--times", "0:1:5", "--plot", str(path))
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"plot written to {path}" in text
    with_entropy = tmp_path / "entropy.png"
    run("--n", "4", "--times", "0:1:5", "--entropy", "--plot", str(with_entropy))
    assert with_entropy.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_fails_before_evolving(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], tmp_path: Path
) -> None:
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setattr(quenching, "evolve_telling", lambda *a, **k: pytest.fail("evolved before"))
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["quench", "--n", "4", "--plot", str(tmp_path / "x.png")], out=io.StringIO())
    assert exit_info.value.code == 2
    assert "spinflux[plot]" in capsys.readouterr().err


def test_plot_into_a_missing_folder_fails_before_evolving(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], tmp_path: Path
) -> None:
    pytest.importorskip("matplotlib")
    monkeypatch.setattr(quenching, "evolve_telling", lambda *a, **k: pytest.fail("evolved before"))
    path = tmp_path / "missing" / "quench.png"
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["quench", "--n", "4", "--plot", str(path)], out=io.StringIO())
    assert exit_info.value.code == 2
    assert "does not exist" in capsys.readouterr().err


def test_module_entry_point() -> None:
    done = subprocess.run(
        quench_command("--n", "3", "--times", "0:1:3", "--threads", "1"),
        capture_output=True,
        text=True,
        check=True,
    )
    rows = table(done.stdout)
    assert rows.shape == (3, 3)
    missing = subprocess.run([sys.executable, "-m", "spinflux"], capture_output=True, text=True)
    assert missing.returncode == 2 and "quench" in missing.stderr


def test_xxz_quench_runs_in_the_sector_and_agrees_with_the_full_space() -> None:
    args = ["--model", "xxz", "--n", "8", "--delta", "0.7", "--times", "0:1.5:4", "--entropy"]
    in_sector, full = run(*args), run(*args, "--full-space")
    assert "evolved in the sector of 4 ones (sum Z = 0), dimension 70 of 2^8" in in_sector
    assert "evolved in the full space, dimension 2^8" in full
    np.testing.assert_allclose(table(in_sector), table(full), atol=1e-9)
    # A product state outside the Z basis has no sector: the full space.
    assert "full space" in run("--model", "xxz", "--n", "4", "--state", "+0-1", "--times", "1")


def _block_dimension(n: int, ones: int | None, m: int, parity: int, flip: int) -> int:
    """The dense oracle's count of a ring block's representatives."""
    from test_symmetry import dense_block, ring_generators

    return len(dense_block(n, ones, ring_generators(n, m, parity, flip))[0])


@pytest.mark.parametrize(
    ("args", "space", "blocks"),
    [
        (
            ["--model", "xxz", "--delta", "0.6", "--state", "neel"],
            "2 symmetry blocks of the sector of 4 ones",
            [(4, 0, 1, 1), (4, 4, -1, -1)],
        ),
        (
            ["--model", "ising", "--h", "0.8"],
            "1 symmetry block of the full space",
            [(None, 0, 1, 1)],
        ),
        (
            ["--model", "ising", "--state", "zero"],
            "2 symmetry blocks of the full space",
            [(None, 0, 1, 1), (None, 0, 1, -1)],
        ),
    ],
    ids=["xxz-neel", "ising-plus", "ising-zero"],
)
def test_a_ring_quench_runs_in_its_symmetry_blocks_as_in_the_sector_and_full_space(
    args: list[str], space: str, blocks: list[tuple[int | None, int, int, int]]
) -> None:
    common = [*args, "--n", "8", "--periodic", "--times", "0:1.5:4", "--entropy"]
    in_blocks = run(*common)
    header = [line for line in in_blocks.splitlines() if line.startswith("#")]
    assert f"# evolved in {space}" in header[2]
    for line, (ones, m, parity, flip) in zip(header[3:], blocks):
        dimension = _block_dimension(8, ones, m, parity, flip)
        assert line == (
            f"#   block momentum {m} (k = 2 pi {m}/8), parity {parity:+d}, flip {flip:+d}: "
            f"dimension {dimension}, weight {1 / len(blocks):.6g}"
        )
    plain = run(*common, "--no-symmetries")
    assert "symmetry block" not in plain
    np.testing.assert_allclose(table(in_blocks), table(plain), atol=1e-8)
    np.testing.assert_allclose(table(in_blocks), table(run(*common, "--full-space")), atol=1e-8)


def test_a_saved_ring_quench_keeps_the_sector_and_resumes(tmp_path: Path) -> None:
    args = ["--model", "xxz", "--n", "8", "--periodic", "--times", "0:1:3"]
    path = tmp_path / "run.h5"
    pytest.importorskip("h5py")
    saved = run(*args, "--save", str(path))
    assert "dimension 70 of 2^8 (--full-space for the full space); a saved run keeps one " in saved
    np.testing.assert_allclose(table(saved), table(run(*args)), atol=1e-8)
    assert table(run("--resume", str(path))).tolist() == table(saved).tolist()


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("quench.xyz", r"--plot '.*quench.xyz': .xyz names no image format; use one of .*\.png"),
        ("/proc/quench.png", "--plot '/proc/quench.png': cannot write into the folder '/proc'"),
    ],
    ids=["unknown-format", "unwritable-folder"],
)
def test_plot_path_matplotlib_cannot_write_fails_before_evolving(
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    tmp_path: Path,
    name: str,
    message: str,
) -> None:
    pytest.importorskip("matplotlib")
    monkeypatch.setattr(quenching, "evolve_telling", lambda *a, **k: pytest.fail("evolved before"))
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["quench", "--n", "4", "--plot", str(tmp_path / name)], out=io.StringIO())
    assert exit_info.value.code == 2
    assert re.search(message, capsys.readouterr().err)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--rtol", "0"], r"error: --rtol 0: rtol must be in \(0, 1\), got 0$"),
        (["--n", "-5"], r"error: --n -5: the number of qubits must be between 1 and 62, got -5$"),
        (["--n", "-5", "--state", "up"], "error: --n -5: the number of qubits"),
        (["--threads", "0"], "error: --threads 0: threads must be at least 1"),
        (
            ["--save", "run.h5", "--save-states", "0"],
            r"error: --save-states '0': use last, all or a count k >= 1 \(every k-th time\)$",
        ),
    ],
    ids=["rtol", "n", "n-before-state", "threads", "save-states"],
)
def test_messages_name_the_flag_typed(
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    tmp_path: Path,
    args: list[str],
    message: str,
) -> None:
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["quench", "--n", "4", *args], out=io.StringIO())
    assert exit_info.value.code == 2
    err = capsys.readouterr().err.strip()
    assert re.search(message, err) and "save_states=" not in err and "t = 0.0" not in err
    assert not (tmp_path / "run.h5").exists()


def test_negative_values_read_as_values() -> None:
    # The unambiguous spelling --flag=value is the oracle of the spaced one.
    spaced = run("--n", "4", "--times", "-1:0:3", "--field", "-0.5", "--state", "-+0-")
    joined = run("--n", "4", "--times=-1:0:3", "--h=-0.5", "--state=-+0-")
    np.testing.assert_allclose(table(spaced)[:, 0], [-1.0, -0.5, 0.0])
    assert spaced == joined and "h=-0.5" in spaced and "|-+0->" in spaced
    assert table(run("--n", "4", "--times", "-1,-2")).shape == (2, 3)


def test_field_has_a_name_help_cannot_be_taken_for(capsys: pytest.CaptureFixture[str]) -> None:
    assert run("--n", "4", "--field", "0.7", "--times", "1") == run(
        "--n", "4", "--h", "0.7", "--times", "1"
    )
    with pytest.raises(SystemExit) as refused:
        cli.main(["quench", "-h", "0.5"], out=io.StringIO())
    assert refused.value.code == 2
    assert "-h asks for help; the transverse field is --field 0.5" in capsys.readouterr().err
    with pytest.raises(SystemExit) as helped:
        cli.main(["quench", "-h"], out=io.StringIO())
    assert helped.value.code == 0 and "--field H, --h H" in capsys.readouterr().out


def test_version(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["--version"], out=io.StringIO())
    assert exit_info.value.code == 0
    assert capsys.readouterr().out == f"spinflux {spinflux.__version__}\n"


def test_closed_pipe_ends_quietly() -> None:
    # More rows than a pipe holds, and a reader that stops after the first line.
    command = quench_command("--n", "2", "--times", "0:1:4000", "--threads", "1")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as done:
        assert done.stdout is not None and done.stderr is not None
        assert done.stdout.readline().startswith(b"# ")
        done.stdout.close()
        err = done.stderr.read().decode()
    assert err == "" and done.returncode == 1


class Flushes(io.StringIO):
    """An output that keeps what had been written at each flush."""

    def __init__(self) -> None:
        super().__init__()
        self.seen: list[str] = []

    def flush(self) -> None:
        self.seen.append(self.getvalue())


@pytest.mark.parametrize(
    "args",
    [
        ["--n", "5", "--times", "0:2:5", "--entropy"],
        ["--model", "xxz", "--n", "6", "--times", "0.5,0,1.5"],
    ],
    ids=["ising-entropy", "xxz-sector-unordered"],
)
def test_rows_are_flushed_as_each_time_is_done(args: list[str]) -> None:
    out = Flushes()
    assert cli.main(["quench", "--threads", str(THREADS), *args], out=out) == 0
    text = out.getvalue()
    rows = [line for line in text.splitlines() if not line.startswith("#")]
    # The header and the columns' names first, then one more row at each flush.
    assert out.seen[0] == text[: len(out.seen[0])] and out.seen[0].endswith(
        "loschmidt_echo" + ("          entropy\n" if "--entropy" in args else "\n")
    )
    assert [seen.count("\n") - out.seen[0].count("\n") for seen in out.seen] == list(
        range(len(rows) + 1)
    )
    # The rows streamed are those of the whole result's table.
    whole = io.StringIO()
    write_table(_whole_result(args), [], evolution_rows("table", whole))
    assert rows == [line for line in whole.getvalue().splitlines() if not line.startswith("#")]


def _whole_result(args: list[str]) -> spinflux.Evolution:
    """The quench of args by the library's evolve, as the command line would run it."""
    parsed = cli.make_parser().parse_args(["quench", *args])
    default = "neel" if parsed.model == "xxz" else "plus"
    pattern = quenching.initial_pattern(parsed.state or default, parsed.n)
    sector = quenching.quench_sector(parsed, pattern)
    split = quenching.quench_blocks(parsed, pattern)
    hamiltonian = build_model(parsed)
    if split is not None:
        psi: object = split
    else:
        psi = spinflux.product_state(pattern) if sector is None else sector.product_state(pattern)
    return spinflux.evolve(
        hamiltonian,
        psi,
        parsed.times,
        threads=THREADS,
        observables={"magnetisation": quenching.magnetisation(pattern)},
        entropies={"entropy": quenching.half_chain(parsed.n)} if parsed.entropy else None,
        sector=None if split is not None else sector,
    )


def test_header_and_rows_reach_a_reader_while_the_run_goes_on() -> None:
    # n = 18: a step of a few tenths of a second, 200 of them to go.
    command = quench_command("--n", "18", "--times", "0:100:201", "--threads", "1")
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as run:
        assert run.stdout is not None
        lines: list[str] = []
        # The header (its length depends on the blocks the run uses), then two rows.
        while (
            sum(not line.startswith("#") for line in lines) < 2
            and select.select([run.stdout], [], [], 60)[0]
        ):
            lines.append(run.stdout.readline().decode())
        still_running = run.poll() is None
        run.kill()
    assert lines[0].startswith("# transverse-field Ising chain") and still_running
    assert table("".join(lines)).shape == (2, 3)


@pytest.mark.parametrize("model", ["ising", "xxz"])
def test_the_chain_is_open_by_default_as_in_python(model: str) -> None:
    build = {"ising": spinflux.ising_chain, "xxz": spinflux.xxz_chain}[model]
    parsed = cli.make_parser().parse_args(["quench", "--model", model, "--n", "5"])
    assert build_model(parsed).to_matrix().tolist() == build(5).to_matrix().tolist()
    ring = cli.make_parser().parse_args(["quench", "--model", model, "--n", "5", "--periodic"])
    assert build_model(ring).to_matrix().tolist() == build(5, periodic=True).to_matrix().tolist()
    assert "n=5, open" in run("--model", model, "--n", "5", "--times", "0")


def test_echo_panel_on_a_log_axis() -> None:
    pytest.importorskip("matplotlib")
    from spinflux._plot import figure

    n = 8
    result = spinflux.evolve(
        spinflux.ising_chain(n),
        spinflux.product_state("+" * n),
        np.linspace(0, 3, 7),
        observables={"m": spinflux.ising_chain(n)},
        entropies={"entropy": [0, 1]},
    )
    scales = {ax.get_ylabel(): ax.get_yscale() for ax in figure(result, "title").axes}
    assert scales == {"m": "linear", "Loschmidt echo": "log", "half-chain entropy (nats)": "linear"}


def test_progress_bar_is_clean_and_keeps_off_the_rows(capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tqdm")
    text = run("--n", "6", "--times", "0:2:5", "--progress")
    frames = capsys.readouterr().err.replace("\n", "\r").split("\r")
    bars = [frame for frame in frames if frame.strip()]
    assert bars[-1].startswith("evolve, step 5/5: 100%|██████████| [")
    # Each frame: the step, the share done, the bar and the times; no inner counter.
    pattern = r"evolve, step [1-5]/5: +\d+%\|[^|]*\| \[[0-9:]+<[0-9:?]+\]"
    assert all(re.fullmatch(pattern, frame.strip()) for frame in bars), bars
    assert table(text).shape == (5, 3) and "evolve, step" not in text


@pytest.mark.parametrize("form", ["csv", "json"])
def test_csv_and_json_give_the_results_to_the_last_bit(form: str, tmp_path: Path) -> None:
    args = ["--n", "5", "--times", "0:2:5", "--entropy"]
    path = tmp_path / f"quench.{form}"
    assert run(*args, "--format", form, "--output", str(path)) == ""
    text = path.read_text()
    if form == "csv":
        names, *cells = [line.split(",") for line in text.splitlines()]
        values = np.array(cells, dtype=float)
    else:
        document = json.loads(text)
        names, values = document["columns"], np.array(document["rows"])
        assert document["header"][0].startswith("transverse-field Ising chain")
    assert names == ["t", "magnetisation", "loschmidt_echo", "entropy"]
    whole = _whole_result(args)
    expected = [whole.times, whole["magnetisation"], whole.loschmidt_echo, whole["entropy"]]
    np.testing.assert_array_equal(values, np.column_stack(expected))
    # The aligned table shows the same numbers, rounded.
    np.testing.assert_allclose(table(run(*args)), values, atol=1e-10)


def test_output_file_missing_folder_fails_before_evolving(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], tmp_path: Path
) -> None:
    monkeypatch.setattr(quenching, "evolve_telling", lambda *a, **k: pytest.fail("evolved before"))
    path = tmp_path / "missing" / "rows.txt"
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["quench", "--n", "4", "--output", str(path)], out=io.StringIO())
    assert exit_info.value.code == 2
    assert f"error: --output '{path}': No such file or directory" in capsys.readouterr().err


def test_show_prints_the_model_and_state_the_command_line_stored(tmp_path: Path) -> None:
    h5py = pytest.importorskip("h5py")
    pytest.importorskip("matplotlib")
    path = tmp_path / "run.h5"
    args = [
        "--model",
        "xxz",
        "--n",
        "6",
        "--delta",
        "0.5",
        "--state",
        "+-0101",
        "--times",
        "0:1:3",
        "--periodic",
    ]
    printed = run(*args, "--save", str(path))
    out = io.StringIO()
    assert cli.main(["show", str(path), "--plot", str(tmp_path / "run.png")], out=out) == 0
    shown = out.getvalue().splitlines()
    model = "XXZ chain H = j sum (XX + YY + delta ZZ), j=1, delta=0.5, n=6, periodic"
    assert shown[0] == f"# {path}: {model}"
    assert shown[1] == "# initial state |+-0101>"
    assert not any("SHA-256" in line or " H = " in line.split(":", 1)[0] for line in shown)
    assert table(out.getvalue()).tolist() == table(printed).tolist()
    with h5py.File(path, "r") as f:
        stored = json.loads(f.attrs["command_line"])
    assert stored == {
        "model": model,
        "name": "xxz",
        "parameters": {"n": 6, "j": 1.0, "delta": 0.5, "boundary": "periodic"},
        "initial_state": "+-0101",
    }
    # A file of evolve(save=...) has none of it: its header is the Hamiltonian's words.
    other = tmp_path / "python.h5"
    spinflux.evolve(spinflux.ising_chain(3), spinflux.product_state("+++"), [0.0, 1.0], save=other)
    out = io.StringIO()
    assert cli.main(["show", str(other)], out=out) == 0
    assert out.getvalue().startswith(f"# {other}: H = ") and "# psi: complex128" in out.getvalue()
