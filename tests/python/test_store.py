"""Runs saved to HDF5 files: load, kill -9 and resume, refusals, write failures."""

from __future__ import annotations

import contextlib
import errno
import inspect
import io
import json
import os
import re
import signal
import subprocess
import sys
import time
import warnings
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import spinflux

from dense_oracle import THREADS, dense, evolved
from stopped_runs import stopping_at

h5py = pytest.importorskip("h5py")


def build(n: int = 8, count: int = 7) -> tuple[Any, np.ndarray, np.ndarray, dict[str, Any]]:
    """The run the kill tests interrupt: a batch of two states (so a resume may land in either
    column), a real and a complex observable, an entropy, and states kept every third time (so
    some records keep their state in a row and others in a checkpoint slot)."""
    H = spinflux.ising_chain(n, h=0.7, periodic=True) + spinflux.Hamiltonian(
        [("XY" + "I" * (n - 2), 0.3)]
    )
    psi = np.stack([spinflux.product_state("+" * n), spinflux.product_state("01" * (n // 2))], 1)
    kwargs = {
        "observables": {
            "z0": spinflux.Hamiltonian([("Z" + "I" * (n - 1), 1.0)]),
            "x0y1": spinflux.Hamiltonian([("XY" + "I" * (n - 2), 1.0)]),
        },
        "entropies": {"half": list(range(n // 2))},
        "save_states": 3,
        "threads": 2,
    }
    return H, psi, np.linspace(0.0, 1.5, count), kwargs


# A child that evolves with save= and resume=True, and kills itself with SIGKILL at its
# kill_at-th os.pwrite or os.fsync, after writing the first half of that pwrite's bytes.
CHILD = (
    "from typing import Any\nimport numpy as np\nimport spinflux\n"
    + inspect.getsource(build)
    + """
import json, os, signal, sys
config = json.loads(sys.argv[1])
calls = 0
real = {"pwrite": os.pwrite, "fsync": os.fsync}

def counted(name):
    def call(*args):
        global calls
        calls += 1
        if calls == config["kill_at"]:
            if name == "pwrite":
                fd, data, offset = args
                real["pwrite"](fd, memoryview(data)[: len(data) // 2], offset)
            os.kill(os.getpid(), signal.SIGKILL)
        return real[name](*args)
    return call

os.pwrite, os.fsync = counted("pwrite"), counted("fsync")
H, psi, times, kwargs = build(**config["build"])
spinflux.evolve(H, psi, times, save=config["path"], resume=True, **kwargs)
"""
)


def run_child(path: Path, kill_at: int | None, **sizes: int) -> int:
    config = {"path": str(path), "kill_at": kill_at or -1, "build": sizes}
    done = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(config)], timeout=120, capture_output=True
    )
    assert done.returncode in (0, -signal.SIGKILL), done.stderr.decode()
    return done.returncode


def saved(path: Path, resume: bool = False, **sizes: int) -> Any:
    H, psi, times, kwargs = build(**sizes)
    return spinflux.evolve(H, psi, times, save=path, resume=resume, **kwargs)


@pytest.fixture(scope="module")
def reference(tmp_path_factory: pytest.TempPathFactory) -> tuple[bytes, int]:
    """An uninterrupted run's file, and how many os.pwrite and os.fsync calls it took."""
    path = tmp_path_factory.mktemp("reference") / "run.h5"
    calls = 0
    real = {"pwrite": os.pwrite, "fsync": os.fsync}

    def counted(name: str) -> Any:
        def call(*args: Any) -> Any:
            nonlocal calls
            calls += 1
            return real[name](*args)

        return call

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(os, "pwrite", counted("pwrite"))
        patch.setattr(os, "fsync", counted("fsync"))
        saved(path)
    return path.read_bytes(), calls


def assert_same_evolution(a: Any, b: Any) -> None:
    for name in ("times", "state", "overlaps"):
        x, y = getattr(a, name), getattr(b, name)
        assert x.dtype == y.dtype and x.shape == y.shape and np.array_equal(x, y), name
    for table in ("observables", "entropies"):
        x, y = getattr(a, table), getattr(b, table)
        assert list(x) == list(y)
        for key in x:
            assert x[key].dtype == y[key].dtype and np.array_equal(x[key], y[key]), key


# -- kill -9 and resume ---------------------------------------------------------------------------


@pytest.mark.parametrize("fraction", [0.0, 0.08, 0.3, 0.47, 0.62, 0.85, 0.99])
def test_killed_and_resumed_run_gives_the_same_file(
    tmp_path: Path, reference: tuple[bytes, int], fraction: float
) -> None:
    """Killed at a point spread over the run (laying out the file, a state, a column, the
    counter), then resumed: the file is the uninterrupted run's, byte for byte."""
    data, calls = reference
    path = tmp_path / "run.h5"
    assert run_child(path, kill_at=1 + int(fraction * (calls - 1))) == -signal.SIGKILL
    if path.exists():  # what the kill left is a run that loads, up to its last record
        before = spinflux.load(path, partial=True)
        assert len(before.times) <= 7
    saved(path, resume=True)
    assert path.read_bytes() == data


def test_killed_again_while_resuming(tmp_path: Path, reference: tuple[bytes, int]) -> None:
    data, calls = reference
    path = tmp_path / "run.h5"
    for kill_at in (calls // 3, 9, 9, 20):  # counted from each child's own start
        run_child(path, kill_at)
    assert run_child(path, None) == 0
    assert path.read_bytes() == data
    assert_same_evolution(spinflux.load(path), saved(tmp_path / "whole.h5"))


def test_kill_from_outside_while_a_reader_watches(tmp_path: Path) -> None:
    """kill -9 from the parent at a moment it does not choose; loads of the running file
    always give a prefix of the final result."""
    sizes = {"n": 10, "count": 40}
    path = tmp_path / "run.h5"
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            CHILD,
            json.dumps({"path": str(path), "kill_at": -1, "build": sizes}),
        ]
    )
    seen = []
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline and child.poll() is None:
            with contextlib.suppress(FileNotFoundError, ValueError):
                partial = spinflux.load(path, partial=True)
                seen.append(partial)
                if partial.state.shape[1] == 1:  # the first column done: stop it in the second
                    break
            time.sleep(0.01)
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.wait(timeout=30)
    final = saved(path, resume=True, **sizes)
    whole = saved(tmp_path / "whole.h5", **sizes)
    assert_same_evolution(final, whole)
    assert_same_evolution(spinflux.load(path), whole)
    assert seen, "the reader saw no record"
    for partial in seen:
        columns = partial.overlaps.shape[1]
        assert np.array_equal(partial.overlaps, whole.overlaps[:, :columns])
        assert np.array_equal(partial.state, whole_states(tmp_path / "whole.h5")[:, :columns])


def whole_states(path: Path) -> np.ndarray:
    with h5py.File(path, "r") as f:
        final: np.ndarray = f["states"][-1].T
    return final


# -- what load returns ----------------------------------------------------------------------------


def driven(n: int) -> spinflux.TimeDependentHamiltonian:
    return spinflux.TimeDependentHamiltonian(
        [(spinflux.ising_chain(n, h=0.0), 1.0), (spinflux.ising_chain(n, j=0.0), np.cos)]
    )


@pytest.mark.parametrize("save_states", ["last", "all", 2])
@pytest.mark.parametrize(
    ("psi", "t", "extra"),
    [
        ("+-0+", [0.0, 0.4, 0.9, 1.3], {}),
        ("batch", [0.2, 0.7, 0.0], {}),
        ("+-0+", [0.5, 1.0, 1.5], {"max_step": 0.1}),  # H(t)
        ("0+1-", 0.8, {}),  # one time: evolve returns the state
    ],
)
def test_load_gives_back_what_evolve_returned(
    tmp_path: Path, psi: str, t: Any, extra: dict[str, Any], save_states: Any
) -> None:
    n = 4
    H: Any = driven(n) if "max_step" in extra else spinflux.xxz_chain(n, delta=0.4)
    state = (
        np.stack([spinflux.product_state("+-0+"), spinflux.product_state("0011")], axis=1)
        if psi == "batch"
        else spinflux.product_state(psi)
    )
    columns: dict[str, Any] = {}
    if not np.isscalar(t):
        columns = {
            "observables": {
                "real": spinflux.Hamiltonian([("ZIII", 1.0), ("IXXI", 0.5)]),
                "complex": spinflux.Hamiltonian([("XIII", 1.0), ("IYII", 1j)]),
            },
            "entropies": {"s": [0, 1], "edge": [3]},
        }
    kwargs = {"threads": THREADS, **extra, **columns}
    result = spinflux.evolve(
        H, state, t, save=tmp_path / "run.h5", save_states=save_states, **kwargs
    )
    loaded = spinflux.load(tmp_path / "run.h5")
    if np.isscalar(t):
        assert np.array_equal(loaded.state, result) and loaded.times.tolist() == [t]
        return
    assert_same_evolution(loaded, result)
    assert loaded.observables["complex"].dtype == np.complex128
    assert loaded.observables["real"].dtype == np.float64


@pytest.mark.parametrize(
    ("save_states", "rows"), [("last", [3]), ("all", [0, 1, 2, 3]), (3, [0, 3])]
)
def test_kept_states_against_the_dense_exponential(
    tmp_path: Path, save_states: Any, rows: list[int]
) -> None:
    terms = [("ZZI", -1.0), ("IZZ", -1.0), ("XII", -0.6), ("IXI", -0.6), ("IIX", -0.6)]
    times = [0.0, 0.5, 1.2, 2.0]
    psi = spinflux.product_state("+0-")
    spinflux.evolve(
        spinflux.Hamiltonian(terms),
        psi,
        times,
        save=tmp_path / "r.h5",
        save_states=save_states,
        rtol=1e-12,
    )
    with h5py.File(tmp_path / "r.h5", "r") as f:
        assert f["state_rows"][()].tolist() == rows
        assert f["states"].shape == (len(rows), 1, 8)
        np.testing.assert_array_equal(f["times"][()], times)
        for row, k in enumerate(rows):
            np.testing.assert_allclose(
                f["states"][row, 0], evolved(dense(terms), psi, times[k]), atol=1e-10
            )
        assert f.attrs["method"] == "chebyshev" and f.attrs["rtol"] == 1e-12
        assert f.attrs["hamiltonian"] == str(spinflux.Hamiltonian(terms))
        assert f.attrs["spinflux_version"] == spinflux.__version__


# -- refusals ----------------------------------------------------------------------------------


def stop_at(path: Path, records: int, **sizes: int) -> None:
    """Runs until `records` records are on disk, then stops as an interrupt would."""
    with stopping_at(records), pytest.raises(KeyboardInterrupt):
        saved(path, **sizes)


@pytest.fixture
def stopped(tmp_path: Path) -> Path:
    """A run stopped after 3 of its 14 records."""
    path = tmp_path / "run.h5"
    stop_at(path, 3)
    return path


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"H": spinflux.ising_chain(8, h=0.7)}, "another Hamiltonian: the file has H = "),
        ({"times": np.linspace(0.0, 1.5, 8)}, "another time grid: the file 7 times from 0.0"),
        ({"times": np.linspace(0.0, 1.6, 7)}, "with t[1] = 0.25, this call 7 times"),
        ({"psi": "other"}, "another initial state psi: the file has psi of shape (256, 2)"),
        ({"method": "taylor"}, "method='chebyshev', this call uses 'taylor'"),
        ({"rtol": 1e-9}, "rtol=1e-08, this call gives 1e-09"),
        ({"entropies": {}}, "other columns: the file has observables ['x0y1', 'z0']"),
        ({"save_states": "all"}, "save_states='3', this call asks for 'all'"),
    ],
)
def test_resume_refuses_another_run(
    stopped: Path, change: dict[str, Any], message: str, no_work: None
) -> None:
    H, psi, times, kwargs = build()
    H = change.pop("H", H)
    times = change.pop("times", times)
    if change.pop("psi", None):
        psi = psi[::-1].copy()
    kwargs.update(change)
    before = stopped.read_bytes()
    with pytest.raises(ValueError, match=f"cannot resume {stopped}: .*") as info:
        spinflux.evolve(H, psi, times, save=stopped, resume=True, **kwargs)
    assert message in str(info.value)
    assert stopped.read_bytes() == before


def test_resume_refuses_other_coefficient_functions(tmp_path: Path) -> None:
    def ramp(rate: float) -> spinflux.TimeDependentHamiltonian:
        field = spinflux.ising_chain(4, j=0.0)
        return spinflux.TimeDependentHamiltonian(
            [(spinflux.ising_chain(4, h=0.0), 1.0), (field, lambda t: rate * t)]
        )

    path = tmp_path / "run.h5"
    psi, times = spinflux.product_state("+0-1"), [0.5, 1.0, 1.5]
    spinflux.evolve(ramp(1.0), psi, times, max_step=0.2, save=path)
    for H, step, message in [
        (ramp(1.1), 0.2, "the same terms, other coefficient functions of t"),
        (driven(4), 0.2, r"the file has H = .*, this call H = .*<cos>"),
        (ramp(1.0), 0.1, "max_step=0.2, this call gives 0.1"),
    ]:
        with pytest.raises(ValueError, match=f"cannot resume {path}: .*{message}"):
            spinflux.evolve(H, psi, times, max_step=step, save=path, resume=True)


def test_existing_file_needs_resume(stopped: Path, no_work: None) -> None:
    with pytest.raises(FileExistsError, match=f"{stopped} exists: pass resume=True"):
        saved(stopped)


@pytest.mark.parametrize("keep", [0.5, 0.01, 0.999])
def test_truncated_file_is_refused(stopped: Path, keep: float) -> None:
    data = stopped.read_bytes()
    stopped.write_bytes(data[: int(keep * len(data))])
    for call in (lambda: spinflux.load(stopped, partial=True), lambda: saved(stopped, True)):
        with pytest.raises(OSError, match=f"{stopped} is not a readable HDF5 file"):
            call()


@pytest.mark.parametrize(
    ("dataset", "completed", "at", "loads"),
    [
        ("overlaps", 3, 0, True),  # record 0's overlap
        ("observables/x0y1", 3, 2 * 2 * 8, True),  # record 2's (time 2, column 0)
        ("checkpoint", 3, 100, False),  # slot 0: the state the resume starts from
        ("states", 7, 2 * 2 * 256 * 16 + 5, True),  # row 2, column 0: column 0's final state
    ],
)
def test_a_flipped_byte_is_found(
    stopped: Path, dataset: str, completed: int, at: int, loads: bool
) -> None:
    """Bit rot in a complete record, or in a state a resume or a load reads."""
    stopped.unlink()
    stop_at(stopped, completed)
    with h5py.File(stopped, "r") as f:
        offset = f[dataset].id.get_offset() + at
    with open(stopped, "r+b") as raw:
        raw.seek(offset)
        byte = raw.read(1)[0]
        raw.seek(offset)
        raw.write(bytes([byte ^ 0x10]))
    corrupt = f"{stopped} is corrupt: .* fails its digest"
    if loads:
        with pytest.raises(OSError, match=corrupt):
            spinflux.load(stopped, partial=True)
    else:
        spinflux.load(stopped, partial=True)
    with pytest.raises(OSError, match=corrupt):
        saved(stopped, resume=True)


@pytest.mark.parametrize(
    ("completed", "dataset", "at", "damage", "message"),
    [
        # Record 4 keeps its state in checkpoint slot 0, record 3 in row 1 of the states.
        (5, "checkpoint", 0, "flip", "the state of record 4 fails its digest"),
        (5, "checkpoint_sha256", 0, "flip", "the state of record 4 fails its digest"),
        (5, "checkpoint_record", 0, "record 2", "its checkpoint does not hold record 4"),
        (4, "states", 64 * 16 + 7, "flip", "the state of record 3 fails its digest"),
        (4, "state_sha256", 32, "flip", "the state of record 3 fails its digest"),
    ],
)
def test_load_and_resume_refuse_a_damaged_state_alike(
    tmp_path: Path, completed: int, dataset: str, at: int, damage: str, message: str
) -> None:
    """The state a single-state run stopped at is read by a load and by a resume: damage to it,
    to its digest or to its checkpoint slot's record gives both the same error."""
    n = 6
    H = spinflux.ising_chain(n, h=0.7)
    psi = spinflux.product_state("+" * n)
    times = np.linspace(0.0, 1.0, 7)
    path = tmp_path / "run.h5"

    def run(resume: bool) -> Any:
        return spinflux.evolve(
            H, psi, times, save=path, resume=resume, save_states=3, threads=THREADS
        )

    with stopping_at(completed), pytest.raises(KeyboardInterrupt):
        run(False)
    spinflux.load(path, partial=True)
    with h5py.File(path, "r") as f:
        offset = f[dataset].id.get_offset() + at
    with open(path, "r+b") as raw:
        raw.seek(offset)
        if damage == "flip":
            byte = raw.read(1)[0]
            raw.seek(offset)
            raw.write(bytes([byte ^ 0x10]))
        else:
            raw.write(np.array([2], dtype="<i8").tobytes())
    said = []
    for call in (lambda: spinflux.load(path, partial=True), lambda: run(True)):
        with pytest.raises(OSError) as info:
            call()
        said.append(str(info.value))
    assert said == [f"{path} is corrupt: {message}"] * 2


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"resume": True}, ValueError, "resume= and save_states= need save="),
        ({"save_states": "all"}, ValueError, "resume= and save_states= need save="),
        ({"save": "x.h5", "save_states": 0}, ValueError, "every k-th time needs k >= 1"),
        ({"save": "x.h5", "save_states": "some"}, ValueError, "'last', 'all' or a positive int"),
        ({"save": 5}, TypeError, "save must be a path"),
        ({"save": "x.h5", "resume": 1}, TypeError, "resume must be True or False"),
    ],
)
def test_bad_save_arguments(
    tmp_path: Path, kwargs: dict[str, Any], error: type, message: str, no_work: None
) -> None:
    os.chdir(tmp_path)
    with pytest.raises(error, match=message):
        spinflux.evolve(spinflux.ising_chain(3), spinflux.product_state("+++"), [0.1], **kwargs)
    assert not list(tmp_path.iterdir())


def test_without_h5py_the_error_names_the_extra(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, no_work: None
) -> None:
    monkeypatch.setitem(sys.modules, "h5py", None)
    with pytest.raises(ImportError, match=r"pip install 'spinflux\[hdf5\]'"):
        saved(tmp_path / "run.h5")
    with pytest.raises(ImportError, match=r"pip install 'spinflux\[hdf5\]'"):
        spinflux.load(tmp_path / "run.h5")
    assert not list(tmp_path.iterdir())


def test_observable_names_that_hdf5_cannot_hold(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="observable name 'a/b' cannot be saved"):
        spinflux.evolve(
            spinflux.ising_chain(3),
            spinflux.product_state("+++"),
            [0.1],
            observables={"a/b": spinflux.ising_chain(3)},
            save=tmp_path / "r.h5",
        )


def test_load_of_an_unfinished_run_says_so(stopped: Path) -> None:
    with pytest.raises(ValueError, match=f"{stopped} holds 3 of the run's 14 records"):
        spinflux.load(stopped)
    partial = spinflux.load(stopped, partial=True)
    assert partial.state.shape == (256, 0) and partial.overlaps.shape == (7, 0)


def test_not_a_run_file(tmp_path: Path) -> None:
    (tmp_path / "plain.h5").write_bytes(b"not hdf5 at all" * 100)
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f["x"] = 1
    with pytest.raises(OSError, match=r"plain\.h5 is not a readable HDF5 file"):
        spinflux.load(tmp_path / "plain.h5")
    with pytest.raises(OSError, match=r"other\.h5 is not a spinflux run file"):
        spinflux.load(tmp_path / "other.h5")
    with pytest.raises(FileNotFoundError, match="no such run file"):
        spinflux.load(tmp_path / "missing.h5")


@pytest.fixture(scope="module")
def small_stopped(tmp_path_factory: pytest.TempPathFactory) -> tuple[bytes, Any, str, Any]:
    """A small run stopped after 5 of its 8 records: its file, what load(partial=True) and
    show give for it, and the whole run."""
    import spinflux._cli as command

    folder = tmp_path_factory.mktemp("small")
    path = folder / "run.h5"
    stop_at(path, 5, n=6, count=4)
    out = io.StringIO()
    assert command.main(["show", str(path)], out=out) == 0
    shown = out.getvalue().replace(str(path), "PATH")
    whole = saved(folder / "whole.h5", n=6, count=4)
    return path.read_bytes(), spinflux.load(path, partial=True), shown, whole


# Where a bit flips: the n-th (0 first, -1 last) structure of HDF5 with that signature and the
# byte at that offset in it; "end" counts from the end of the file.
FLIPS = [
    ("end", 0, -1),
    ("\x89HDF", 0, 9),  # the superblock
    ("\x89HDF", 0, 40),
    ("OHDR", 0, 0),  # object headers: the root group's, a dataset's
    ("OHDR", 0, 21),
    ("OHDR", 3, 5),
    ("OHDR", -1, 60),
    ("FRHP", 0, 0),  # fractal heaps: dense attributes and links
    ("FRHP", -1, 30),
    ("FHDB", 0, 25),
    ("FHDB", -1, 90),
    ("FHIB", 0, 20),
    ("GCOL", 0, 0),  # the global heap: the attributes' text
    ("GCOL", 0, 24),
    ("GCOL", 0, 300),
    ("GCOL", 0, 1500),
    ("BTHD", 0, 8),  # version 2 B-trees
    ("BTLF", -1, 12),
    ("FSHD", 0, 16),  # free-space managers
    ("FSSE", 0, 10),
]


@pytest.mark.parametrize(("signature", "nth", "offset"), FLIPS)
def test_a_damaged_file_gives_an_error_naming_it(
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    small_stopped: tuple[bytes, Any, str, Any],
    signature: str,
    nth: int,
    offset: int,
) -> None:
    """Bit 0 flipped in HDF5's own structures: load, resume and show each give what the whole
    file gives, or the OSError that names the file; never h5py's bare error."""
    import spinflux._cli as command

    data, partial, shown, whole = small_stopped
    if signature == "end":
        at = len(data) + offset
    else:
        starts = [m.start() for m in re.finditer(re.escape(signature.encode("latin-1")), data)]
        if not starts:
            pytest.skip(f"this HDF5 writes no {signature}")
        at = starts[nth] + offset
    damaged = bytearray(data)
    damaged[at] ^= 1
    path = tmp_path / "run.h5"

    def named(error: BaseException) -> None:
        assert isinstance(error, OSError) and str(error).startswith(f"{path} "), repr(error)

    path.write_bytes(damaged)
    try:
        assert_same_evolution(spinflux.load(path, partial=True), partial)
    except Exception as error:
        named(error)
    out = io.StringIO()
    try:
        assert command.main(["show", str(path)], out=out) == 0
        assert out.getvalue().replace(str(path), "PATH") == shown
    except SystemExit:
        assert capsys.readouterr().err.startswith(f"python -m spinflux: error: {path} ")
    try:
        result = saved(path, resume=True, n=6, count=4)
    except Exception as error:
        named(error)
    else:
        assert_same_evolution(result, whole)
        assert_same_evolution(spinflux.load(path), whole)


# Loads, resumes and shows a run file with each of the given bytes damaged in turn, in a
# process of its own: some damage to HDF5's global heap makes HDF5 loop for ever.
DAMAGED_READS = """
import io, json, sys
import spinflux, spinflux._cli as command
path, original, flips = sys.argv[1], open(sys.argv[1], "rb").read(), json.loads(sys.argv[2])
for at in flips:
    damaged = bytearray(original)
    damaged[at] ^= 1
    open(path, "wb").write(damaged)
    for read in (lambda: spinflux.load(path, partial=True),
                 lambda: command.main(["show", path], out=io.StringIO())):
        try:
            read()
        except OSError as error:
            assert str(error).startswith(path + " "), repr(error)
        except SystemExit:
            pass
print("read", len(flips))
"""


def global_heap_sizes(data: bytes) -> list[int]:
    """The offset of the size of each object in the file's global heap collections."""
    import struct

    sizes = []
    for match in re.finditer(b"GCOL", data):
        start = match.start()
        end = start + struct.unpack_from("<Q", data, start + 8)[0]
        at = start + 16
        while at + 16 <= end:
            index, _, _, size = struct.unpack_from("<HHIQ", data, at)
            sizes.append(at + 8)
            if index == 0:
                break
            at += 16 + (size + 7) // 8 * 8
    return sizes


def test_damage_to_the_global_heap_is_never_read(
    tmp_path: Path, small_stopped: tuple[bytes, Any, str, Any]
) -> None:
    """HDF5 keeps string attributes in a global heap it parses without a checksum; a flipped
    bit in the size of one of its objects can make it loop for ever. spinflux reads its own
    copy of them, so load and show answer at once (the file is right, or named corrupt)."""
    data = small_stopped[0]
    flips = [at + k for at in global_heap_sizes(data) for k in (0, 1)]
    assert flips, "no global heap: the string attributes moved"
    path = tmp_path / "run.h5"
    path.write_bytes(data)
    done = subprocess.run(
        [sys.executable, "-c", DAMAGED_READS, str(path), json.dumps(flips)],
        capture_output=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert done.stdout.decode().split() == ["read", str(len(flips))]


@pytest.mark.parametrize(
    ("written", "message"),
    [
        (
            "spinflux run 3",
            "was written by a newer spinflux (format 3); this one reads formats 1 to 2",
        ),
        ("spinflux run 17", "was written by a newer spinflux (format 17)"),
        ("spinflux run x", "is not a spinflux run file"),
    ],
)
def test_a_file_of_another_format_is_named_so(
    stopped: Path, capsys: pytest.CaptureFixture[str], written: str, message: str
) -> None:
    with h5py.File(stopped, "r+") as f:  # as another version would write it
        del f.attrs["run_attributes"]
        f.attrs["format"] = written
    before = stopped.read_bytes()
    assert f"{stopped} {message}" in refusals(stopped, capsys)
    assert stopped.read_bytes() == before


def refusals(path: Path, capsys: pytest.CaptureFixture[str]) -> str:
    """The one message that load, resume and show give for a bad file (each an OSError)."""
    import spinflux._cli as command

    said = []
    for call in (lambda: spinflux.load(path, partial=True), lambda: saved(path, resume=True)):
        with pytest.raises(OSError) as info:
            call()
        said.append(str(info.value))
    with pytest.raises(SystemExit):
        command.main(["show", str(path)])
    said.append(capsys.readouterr().err.removeprefix("python -m spinflux: error: ").strip())
    assert said[0] == said[1] == said[2], said
    return said[0]


# -- write failures ------------------------------------------------------------------------------


def fail_writes_after(monkeypatch: pytest.MonkeyPatch, calls: int, code: int) -> None:
    """os.pwrite fails with code from its calls-th call on (a full disk, lost permissions)."""
    real = os.pwrite
    count = 0

    def pwrite(*args: Any) -> int:
        nonlocal count
        count += 1
        if count >= calls:
            raise OSError(code, os.strerror(code))
        return real(*args)

    monkeypatch.setattr(os, "pwrite", pwrite)


@pytest.mark.parametrize("code", [errno.ENOSPC, errno.EROFS, errno.EIO])
@pytest.mark.parametrize("calls", [1, 12, 40])
def test_write_error_names_the_file_and_keeps_the_records(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    reference: tuple[bytes, int],
    code: int,
    calls: int,
) -> None:
    path = tmp_path / "run.h5"
    with monkeypatch.context() as patch:
        fail_writes_after(patch, calls, code)
        with pytest.raises(OSError, match=f"writing .* to {path} failed") as info:
            saved(path)
    assert info.value.errno == code and info.value.filename == str(path)
    check_prefix_then_finish(path, reference[0])


def check_prefix_then_finish(path: Path, whole: bytes) -> None:
    """What a failed run left loads as the uninterrupted run's first records; resumed, it
    becomes that run's file."""
    partial = spinflux.load(path, partial=True)
    with h5py.File(path, "r") as f:
        count = int(f["completed"][0])
        assert np.array_equal(f["overlaps"][()].T.ravel()[:count], reference_overlaps()[:count])
    assert partial.overlaps.shape[1] == count // 7
    saved(path, resume=True)
    assert path.read_bytes() == whole


def reference_overlaps() -> np.ndarray:
    H, psi, times, kwargs = build()
    kwargs.pop("save_states")
    result = spinflux.evolve(H, psi, times, **kwargs)
    overlaps: np.ndarray = result.overlaps.T.ravel()
    return overlaps


@contextlib.contextmanager
def small_tmpfs(tmp_path: Path, size: str) -> Iterator[Path]:
    """A tmpfs of the given size (root only; skips where mounts are not allowed)."""
    mount = tmp_path / "mnt"
    mount.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)], capture_output=True
    )
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)


def test_full_disk(tmp_path: Path) -> None:
    """A real file system that fills up mid-run: the error names the file, the records
    before it load, and the run resumes once there is room."""
    sizes = {"n": 12, "count": 30}
    with small_tmpfs(tmp_path, "1m") as mount:
        path = mount / "run.h5"
        H, psi, times, kwargs = build(**sizes)
        kwargs["save_states"] = "all"  # 64 KiB a state: about 12 fit
        with pytest.raises(OSError, match=f"{path} failed") as info:
            spinflux.evolve(H, psi, times, save=path, **kwargs)
        assert info.value.errno == errno.ENOSPC
        partial = spinflux.load(path, partial=True)
        assert partial.overlaps.shape[1] == 0
        subprocess.run(["mount", "-o", "remount,size=8m", str(mount)], check=True)
        result = spinflux.evolve(H, psi, times, save=path, resume=True, **kwargs)
        kwargs.pop("save_states")
        assert_same_evolution(result, spinflux.evolve(H, psi, times, **kwargs))


def test_read_only_file_system(tmp_path: Path, reference: tuple[bytes, int]) -> None:
    with small_tmpfs(tmp_path, "4m") as mount:
        path = mount / "run.h5"
        run_child(path, kill_at=reference[1] // 2)
        before = path.read_bytes()
        subprocess.run(["mount", "-o", "remount,ro", str(mount)], check=True)
        with pytest.raises(OSError, match=f"cannot open {path} for writing") as info:
            saved(path, resume=True)
        assert info.value.errno == errno.EROFS
        with pytest.raises(OSError, match=f"cannot create {mount / 'new.h5'}"):
            saved(mount / "new.h5")
        spinflux.load(path, partial=True)
        assert path.read_bytes() == before


def test_read_only_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Without the right to write beside the file, nothing is left behind."""
    real = os.open

    def refuse(path: Any, flags: int, *args: Any) -> int:
        if flags & os.O_CREAT and Path(path).parent == tmp_path:
            raise PermissionError(errno.EACCES, "Permission denied", str(path))
        return real(path, flags, *args)

    monkeypatch.setattr(os, "open", refuse)
    with pytest.raises(OSError, match=f"cannot create {tmp_path / 'run.h5'}: Permission denied"):
        saved(tmp_path / "run.h5")
    assert not list(tmp_path.iterdir())


# A writer that takes its time: every fsync of its run is followed by a nap, so that a
# second writer comes while it is at work.
SLOW_WRITER = (
    "from typing import Any\nimport numpy as np\nimport spinflux\n"
    + inspect.getsource(build)
    + """
import os, sys, time
real = os.fsync

def fsync(fd):
    real(fd)
    time.sleep(0.5)

os.fsync = fsync
H, psi, times, kwargs = build()
spinflux.evolve(H, psi, times, save=sys.argv[1], resume=True, **kwargs)
"""
)

# The second writer, by each way a run is saved.
SECOND_WRITERS = {
    "evolve resume": ["-c", CHILD, "{config}"],
    "evolve save": [
        "-c",
        "import sys, spinflux\n"
        "H = spinflux.ising_chain(4)\n"
        "spinflux.evolve(H, spinflux.product_state('++++'), [0.5, 1.0], save=sys.argv[1])",
        "{path}",
    ],
    "quench --resume": [
        "-m",
        "spinflux",
        "quench",
        "--n",
        "8",
        "--times",
        "0:1.5:7",
        "--resume",
        "{path}",
    ],
    "quench --save": ["-m", "spinflux", "quench", "--n", "6", "--save", "{path}"],
}


@pytest.fixture
def writer(tmp_path: Path) -> Iterator[tuple[Path, subprocess.Popen[bytes]]]:
    """A process in the middle of writing tmp_path / "run.h5"."""
    path = tmp_path / "run.h5"
    child = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, str(path)])
    try:
        deadline = time.monotonic() + 60
        while not path.exists():
            assert child.poll() is None and time.monotonic() < deadline, "the writer stopped"
            time.sleep(0.01)
        yield path, child
    finally:
        child.kill()
        child.wait(timeout=30)


@pytest.mark.parametrize("second", list(SECOND_WRITERS))
def test_second_writer_is_refused(
    writer: tuple[Path, subprocess.Popen[bytes]], reference: tuple[bytes, int], second: str
) -> None:
    """Two real processes: the second is refused before it writes anything, naming the first,
    while the first goes on; killed, the first's file loads and resumes to the whole run."""
    path, first = writer
    config = json.dumps({"path": str(path), "kill_at": -1, "build": {}})
    args = [{"{path}": str(path), "{config}": config}.get(a, a) for a in SECOND_WRITERS[second]]
    done = subprocess.run([sys.executable, *args], capture_output=True, timeout=120)
    assert done.returncode != 0
    assert f"{path} is being written by process {first.pid}" in done.stderr.decode()
    assert first.poll() is None, "the first writer ended before the second was refused"
    first.send_signal(signal.SIGKILL)
    first.wait(timeout=30)
    spinflux.load(path, partial=True)
    saved(path, resume=True)
    assert path.read_bytes() == reference[0]


def test_second_writer_in_the_same_process_is_refused(tmp_path: Path) -> None:
    """A run that starts a second run on its own file (from a callback, say) is refused too."""
    from spinflux._store import Run

    path = tmp_path / "run.h5"
    real = Run.write
    seen = []

    def write(self: Run, index: int, *args: Any) -> None:
        if index == 2 and not seen:
            seen.append(index)
            with pytest.raises(OSError, match=f"{path} is being written by process {os.getpid()}"):
                saved(path, resume=True)
        real(self, index, *args)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Run, "write", write)
        result = saved(path)
    assert seen == [2]
    assert_same_evolution(spinflux.load(path), result)


def dead_pid() -> int:
    """The id of a process that has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def leftovers(folder: Path) -> dict[str, bool]:
    """Temporaries beside run.h5 as a killed writer leaves them (name: whether to be removed),
    and files of other names that look alike."""
    dead = dead_pid()
    names = {
        f".run.h5.{dead}.0123abcd.tmp": True,
        f".run.h5.{dead}.ffffffff.tmp": True,
        ".run.h5.1.0123abcd.tmp": False,  # process 1 is alive
        f".other.h5.{dead}.0123abcd.tmp": False,  # another run's
        f".run.h5.{dead}.0123abcd.tmp.keep": False,
        f".run.h5.{dead}.xyz.tmp": False,
        f"run.h5.{dead}.0123abcd.tmp": False,
    }
    for name in names:
        (folder / name).write_bytes(b"\0" * 1000)
    return names


@pytest.mark.parametrize("how", ["save=", "resume=True", "--save", "--resume"])
def test_temporaries_of_dead_writers_are_removed(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], how: str
) -> None:
    """A writer killed while it laid out its file leaves a full-size hidden temporary: the next
    writer to that path removes it and says so, and keeps those of live processes."""
    path = tmp_path / "run.h5"
    args = ["--n", "6", "--times", "0:1:3", "--threads", str(THREADS)]
    if how == "resume=True":
        stop_at(path, 3)
    elif how == "--resume":
        cli("quench", *args, "--save", str(path))
    names = leftovers(tmp_path)
    removed = sorted(str(tmp_path / name) for name, gone in names.items() if gone)
    if how.startswith("--"):
        cli("quench", *args, how, str(path))
        said = [line for line in capsys.readouterr().err.splitlines() if "removed" in line]
        assert all(line.startswith("python -m spinflux: ") for line in said)
    else:
        with pytest.warns(UserWarning) as caught:
            saved(path, resume=how == "resume=True")
        said = [str(w.message) for w in caught]
        assert {w.filename for w in caught} == {__file__}  # the caller's line
    assert len(said) == len(removed)
    for line, temp in zip(sorted(said), removed):
        assert f"removed {temp} (1000 bytes), left by process" in line
        assert f"that died laying out {path}" in line
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["run.h5", *(name for name, gone in names.items() if not gone)]
    )
    spinflux.load(path)


# -- the command line -----------------------------------------------------------------------------


def cli(*args: str) -> str:
    import io

    import spinflux._cli as command

    out = io.StringIO()
    assert command.main(list(args), out=out) == 0
    return out.getvalue()


def rows(text: str) -> list[str]:
    return [line for line in text.splitlines() if not line.startswith("#")]


def test_quench_save_resume_and_show(tmp_path: Path) -> None:
    path = str(tmp_path / "q.h5")
    args = ["--n", "6", "--times", "0:2:9", "--entropy", "--threads", str(THREADS)]
    printed = cli("quench", *args, "--save", path, "--save-states", "all")
    shown = cli("show", path, "--plot", str(tmp_path / "q.png"))
    assert rows(shown) == rows(printed) and len(rows(shown)) == 9
    assert "magnetisation   loschmidt_echo          entropy" in shown
    assert (tmp_path / "q.png").stat().st_size > 0
    with h5py.File(path, "r+") as f:
        f["completed"][0] = 4
    assert len(rows(cli("show", path))) == 4
    assert "stopped after 4 of 9 records" in cli("show", path)
    assert rows(cli("quench", *args, "--resume", path, "--save-states", "all")) == rows(printed)


def test_xxz_quench_saves_in_its_sector_with_the_full_space_values(tmp_path: Path) -> None:
    args = ["--model", "xxz", "--n", "8", "--times", "0:1:5", "--threads", str(THREADS)]
    path = tmp_path / "x.h5"
    saved = cli("quench", *args, "--save", str(path))
    assert "evolved in the sector of 4 ones (sum Z = 0), dimension 70 of 2^8" in saved
    assert spinflux.load(path).state.shape == (70,)
    assert "evolved in the sector of 4 ones" in cli("show", str(path))
    full = cli("quench", *args, "--full-space")
    assert "evolved in the full space, dimension 2^8" in full
    got = np.array([line.split() for line in rows(saved)], dtype=float)
    want = np.array([line.split() for line in rows(full)], dtype=float)
    np.testing.assert_allclose(got, want, atol=1e-9)


def test_an_xxz_run_saved_in_the_full_space_resumes_there(tmp_path: Path) -> None:
    """As every saved XXZ quench was before runs could be saved in a sector."""
    args = ["--model", "xxz", "--n", "6", "--times", "0:1:6", "--threads", str(THREADS)]
    path = tmp_path / "x.h5"
    whole = cli("quench", *args, "--full-space", "--save", str(tmp_path / "whole.h5"))
    cli("quench", *args, "--full-space", "--save", str(path), "--save-states", "all")
    with h5py.File(path, "r+") as f:
        f["completed"][0] = 2
    resumed = cli("quench", *args, "--resume", str(path), "--save-states", "all")
    assert "evolved in the full space, dimension 2^6" in resumed
    assert rows(resumed) == rows(whole)
    assert spinflux.load(path).sector is None


# An XXZ run with every option away from its default, so a resume that took one of them from
# the defaults would be refused (or give other rows).
RUN = [
    "--model",
    "xxz",
    "--n",
    "6",
    "--delta",
    "0.4",
    "--j",
    "0.7",
    "--periodic",
    "--state",
    "001011",
    "--times",
    "0:1.5:7",
    "--method",
    "krylov",
    "--rtol",
    "1e-7",
    "--entropy",
]
KEEP = ["--save-states", "2"]


def stopped_cli_run(path: Path, *how: str) -> None:
    """The quench of RUN with its file as `how` says, stopped after its third time."""
    import spinflux._cli as command

    with stopping_at(3):
        assert command.main(["quench", *RUN, *KEEP, *how, str(path)], out=io.StringIO()) == 130


def test_resume_alone_takes_the_arguments_kept_in_the_file(tmp_path: Path) -> None:
    whole = cli("quench", *RUN, "--threads", str(THREADS))
    path = tmp_path / "run.h5"
    stopped_cli_run(path, "--save")
    resumed = cli("quench", "--resume", str(path), "--threads", str(THREADS))
    assert rows(resumed) == rows(whole)
    assert "n=6, periodic" in resumed and "initial state |001011>" in resumed
    assert spinflux.load(path).sector == spinflux.Sector(6, ones=3)


def test_resume_with_other_arguments_names_the_difference(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    import spinflux._cli as command

    path = tmp_path / "run.h5"
    stopped_cli_run(path, "--save")
    capsys.readouterr()
    with pytest.raises(SystemExit):
        command.main(["quench", "--resume", str(path), "--n", "8"], out=io.StringIO())
    assert "it was run in Sector(6, ones=3), this call runs in Sector(8, ones=4)" in (
        capsys.readouterr().err
    )
    with pytest.raises(SystemExit):
        command.main(["quench", "--resume", str(path), "--delta", "0.5"], out=io.StringIO())
    assert "it belongs to another Hamiltonian" in capsys.readouterr().err


def test_resume_alone_of_a_file_saved_from_python_is_checked_as_before(tmp_path: Path) -> None:
    import spinflux._cli as command

    path = tmp_path / "run.h5"
    spinflux.evolve(spinflux.xxz_chain(4), spinflux.product_state("0101"), [0.0, 0.5], save=path)
    with pytest.raises(SystemExit):
        command.main(["quench", "--resume", str(path)], out=io.StringIO())


def test_checkpoint_starts_a_run_or_goes_on_with_it(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    whole = cli("quench", *RUN, "--threads", str(THREADS))
    path = tmp_path / "run.h5"
    capsys.readouterr()
    stopped_cli_run(path, "--checkpoint")
    assert f"--checkpoint {path}: no such file, a new run" in capsys.readouterr().err
    again = cli("quench", *RUN, *KEEP, "--threads", str(THREADS), "--checkpoint", str(path))
    said = capsys.readouterr().err
    assert f"--checkpoint {path}: going on with the run in it" in said
    assert "warning" not in said
    assert rows(again) == rows(whole)
    # Done: the same command once more only prints the table.
    assert rows(cli("quench", *RUN, *KEEP, "--checkpoint", str(path))) == rows(whole)
    # A run refused before any work neither makes the file nor says it started one.
    import spinflux._cli as command

    capsys.readouterr()
    with pytest.raises(SystemExit):
        command.main(["quench", "--n", "40", "--checkpoint", str(tmp_path / "big.h5")])
    assert "--checkpoint" not in capsys.readouterr().err
    assert not (tmp_path / "big.h5").exists()


def test_resume_true_on_a_missing_file_says_it_starts_the_run(tmp_path: Path) -> None:
    path = tmp_path / "run.h5"
    H, psi = spinflux.xxz_chain(4), spinflux.product_state("0101")
    with pytest.warns(
        UserWarning, match=f"{path} did not exist: resume=True started the run there afresh"
    ) as caught:
        first = spinflux.evolve(H, psi, [0.0, 0.5], save=path, resume=True)
    assert caught[0].filename == __file__  # the caller's line, not the package's
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        again = spinflux.evolve(H, psi, [0.0, 0.5], save=path, resume=True)
    assert np.array_equal(again.state, first.state)


@pytest.mark.parametrize(("records", "blocks"), [(3, 0), (9, 1)])
def test_show_of_a_batch_that_stopped(tmp_path: Path, records: int, blocks: int) -> None:
    """A batch shows the initial states whose every time is done; none, before the first."""
    path = tmp_path / "run.h5"
    stop_at(path, records)
    shown = cli("show", str(path))
    assert f"stopped after {records} of 14 records" in shown
    assert shown.count("# initial state psi[:, ") == blocks and len(rows(shown)) == 7 * blocks
    assert ("# no initial state has every time done yet" in shown) == (blocks == 0)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["quench", "--resume", "{dir}/none.h5"], "--resume '{dir}/none.h5': no such file"),
        (["quench", "--save-states", "all"], "--save-states needs --save PATH"),
        (["quench", "--save", "{dir}/x.h5", "--save-states", "two"], "--save-states 'two'"),
        (["show", "{dir}/none.h5"], "no such run file"),
        (["quench", "--n", "5", "--save", "{dir}/q.h5"], "q.h5 exists: pass resume=True"),
    ],
)
def test_cli_refusals(
    tmp_path: Path, capsys: pytest.CaptureFixture[str], args: list[str], message: str
) -> None:
    import spinflux._cli as command

    (tmp_path / "q.h5").write_bytes(b"")
    with pytest.raises(SystemExit) as info:
        command.main([a.format(dir=tmp_path) for a in args])
    assert info.value.code == 2
    assert message.format(dir=tmp_path) in capsys.readouterr().err


@pytest.mark.parametrize("scale", [1e-300, 1e160])
def test_resume_at_an_extreme_scale(tmp_path: Path, scale: float) -> None:
    """The steps run at psi's unit scale: a resumed run must continue from the state at that
    scale, and load must give the states at psi's own scale, as evolve returns them."""
    H, psi, times, kwargs = build(6, 5)
    kwargs["save_states"] = "all"
    psi = psi * scale
    whole = spinflux.evolve(H, psi, times, save=tmp_path / "whole.h5", **kwargs)
    with stopping_at(3), pytest.raises(KeyboardInterrupt):
        spinflux.evolve(H, psi, times, save=tmp_path / "run.h5", **kwargs)
    resumed = spinflux.evolve(H, psi, times, save=tmp_path / "run.h5", resume=True, **kwargs)
    assert_same_evolution(whole, resumed)
    assert_same_evolution(whole, spinflux.load(tmp_path / "run.h5"))


def test_a_second_writer_through_a_symlink_is_refused(tmp_path: Path) -> None:
    """Another name for the same file is the same run: its writer is refused too."""
    from spinflux._store import Run

    path, link = tmp_path / "run.h5", tmp_path / "link.h5"
    link.symlink_to(path.name)
    real = Run.write
    refused = []

    def write(self: Run, index: int, *args: Any) -> None:
        if index == 2 and not refused:
            with pytest.raises(OSError, match=f"{link} is being written by process") as info:
                saved(link, resume=True)
            refused.append(info.value)
        real(self, index, *args)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Run, "write", write)
        result = saved(path)
    assert refused and link.is_symlink()
    assert_same_evolution(spinflux.load(link), result)
