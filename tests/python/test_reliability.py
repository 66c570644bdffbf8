"""Long evolutions stop on request, report progress, share Hamiltonians across threads,
fail cleanly when memory runs out, and malformed arguments never crash the interpreter."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import typing
from pathlib import Path

import numpy as np
import pytest

import spinflux
from spinflux import _evolve

from dense_oracle import THREADS, random_state

HERE = Path(__file__).parent
METHODS = typing.get_args(_evolve.Method)
# The core's propagators by method name: each takes a progress callback and
# stops when it raises.
CORE = dict(_evolve._PROPAGATORS)


def child(code: str, *args: str, **kwargs: typing.Any) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


# A child that starts an evolution lasting minutes and reports how it ended.
LONG_RUN = """
    import sys, time
    import numpy as np
    import spinflux
    from spinflux import _evolve
    H = spinflux.xxz_chain(14, delta=0.7, periodic=True)._core_hamiltonian()
    psi = np.random.default_rng(0).normal(size=2**14) + 0j
    before = psi.copy()
    evolve = _evolve._PROPAGATORS[sys.argv[1]]
    print("ready", flush=True)
    try:
        evolve(H, psi, 1e6, 1e-10, 2)
    except KeyboardInterrupt:
        print("stopped", time.monotonic(), np.array_equal(psi, before), flush=True)
        # Still usable afterwards.
        small = spinflux.ising_chain(3)
        out = spinflux.evolve(small, spinflux.product_state("000"), 0.1)
        print("usable", abs(np.linalg.norm(out) - 1.0) < 1e-7, flush=True)
"""


@pytest.mark.parametrize("method", sorted(CORE))
def test_sigint_stops_a_long_evolution(method: str) -> None:
    proc = child(LONG_RUN, method)
    assert proc.stdout is not None
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    lines = out.split("\n")
    assert lines[0].startswith("stopped"), err
    _, stopped, unchanged = lines[0].split()
    # The evolution would take minutes; the stop comes at the next poll. The
    # bound is loose for loaded machines: bench/interrupt.py measures it.
    assert float(stopped) - sent < 5.0
    assert unchanged == "True"
    assert lines[1] == "usable True"


@pytest.mark.parametrize("method", sorted(CORE))
def test_cancel_from_another_thread(method: str) -> None:
    H = spinflux.xxz_chain(12, periodic=True)._core_hamiltonian()
    psi = random_state(np.random.default_rng(1), 12)
    before = psi.copy()
    cancel = threading.Event()
    seen: list[tuple[int, int]] = []
    outcome: list[BaseException] = []

    running = threading.Event()

    def progress(done: int, total: int) -> None:
        seen.append((done, total))
        if len(seen) >= 2:
            running.set()
        if cancel.is_set():
            raise InterruptedError("cancelled")

    def run() -> None:
        try:
            CORE[method](H, psi, 1e6, 1e-10, THREADS, progress)
        except BaseException as err:
            outcome.append(err)

    worker = threading.Thread(target=run)
    worker.start()
    # Cancel once progress has been reported twice, however slowly a loaded
    # machine gets there.
    assert running.wait(timeout=60)
    cancel.set()
    worker.join(timeout=30)
    assert not worker.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], InterruptedError)
    np.testing.assert_array_equal(psi, before)
    # Progress arrived while it ran, counting up towards one planned total.
    totals = {total for _, total in seen}
    assert len(totals) == 1 and totals.pop() > 0
    done = [d for d, _ in seen]
    assert done == sorted(done) and len(done) >= 2


def test_interrupted_runs_free_their_buffers() -> None:
    # 2^20 amplitudes: five 16 MiB arrays per Krylov call. Twenty stopped
    # calls must not keep them.
    H = spinflux.ising_chain(20, h=0.6)._core_hamiltonian()
    psi = np.ones(2**20, dtype=complex)

    def stop(done: int, total: int) -> None:
        if done > 0:
            raise InterruptedError

    def resident() -> int:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    for method in CORE.values():
        with pytest.raises(InterruptedError):
            method(H, psi, 1e3, 1e-10, THREADS, stop)
    start = resident()
    for _ in range(10):
        for method in CORE.values():
            with pytest.raises(InterruptedError):
                method(H, psi, 1e3, 1e-10, THREADS, stop)
    assert resident() - start < 3 * 5 * 16 * 2**20


@pytest.mark.parametrize("method", sorted(CORE))
def test_progress_counts_to_the_plan(method: str) -> None:
    H = spinflux.ising_chain(8, h=0.9)._core_hamiltonian()
    psi = random_state(np.random.default_rng(2), 8)
    seen: list[tuple[int, int]] = []
    out = CORE[method](H, psi, 40.0, 1e-10, THREADS, lambda d, t: seen.append((d, t)))
    np.testing.assert_array_equal(out, CORE[method](H, psi, 40.0, 1e-10, THREADS))
    assert seen[0][0] == 0 and seen[-1][0] == seen[-1][1] > 0
    assert {t for _, t in seen} == {seen[0][1]}


def test_progress_bar_for_a_single_time(capsys: pytest.CaptureFixture[str]) -> None:
    H = spinflux.xxz_chain(10, periodic=True)
    spinflux.evolve(H, spinflux.product_state("01" * 5), 30.0, progress=True, threads=THREADS)
    err = capsys.readouterr().err
    final = err.rstrip().split("\r")[-1]
    assert final.startswith("evolve, step 1/1: 100%|██████████| [")


def test_sixteen_threads_share_a_hamiltonian() -> None:
    n = 9
    rng = np.random.default_rng(3)
    H = spinflux.Hamiltonian(
        [("".join(rng.choice(list("IXYZ"), size=n)), float(c)) for c in rng.normal(size=20)]
    )
    states = [random_state(rng, n) for _ in range(16)]
    jobs = [(states[k], METHODS[k % len(METHODS)], 0.3 + 0.1 * k) for k in range(16)]
    serial = [spinflux.evolve(H, psi, t, method=m, threads=THREADS) for psi, m, t in jobs]

    # A fresh copy, so the threads also race for its first core object.
    shared = spinflux.Hamiltonian(H.terms)
    results: list[np.ndarray | None] = [None] * 16
    start = threading.Barrier(16)

    def work(k: int) -> None:
        psi, method, t = jobs[k]
        start.wait()
        for _ in range(3):
            results[k] = spinflux.evolve(shared, psi, t, method=method, threads=THREADS)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(16):
        np.testing.assert_array_equal(results[k], serial[k])


MEMORY = """
    import resource, sys
    import numpy as np
    import spinflux
    from spinflux import _evolve
    n, method = int(sys.argv[1]), sys.argv[2]
    H = spinflux.ising_chain(n, h=0.5)
    psi = np.ones(2**n, dtype=complex)
    spinflux.evolve(spinflux.ising_chain(14), np.ones(2**14), 0.1, threads=2)  # threads started
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    # Room for a little more than one more state vector.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + 3 * 16 * 2**n // 2, hard))
    calls = []
    try:
        spinflux.evolve(H, psi, 0.01, method=method, threads=2)
        print("no error")
    except MemoryError as err:
        print(err)
    core = _evolve._PROPAGATORS[method]
    try:
        core(H._core_hamiltonian(), psi, 0.01, 1e-8, 2, lambda d, t: calls.append(d))
    except MemoryError:
        print("progress calls:", len(calls))
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    out = spinflux.evolve(H, psi, 0.01, method=method, threads=2)
    print("usable", abs(np.linalg.norm(out) - np.linalg.norm(psi)) < 1e-6 * np.linalg.norm(psi))
"""


@pytest.mark.parametrize("method, arrays", [("taylor", 3), ("krylov", 5)])
def test_memory_error_names_the_bytes_before_any_work(method: str, arrays: int) -> None:
    n = 22
    out, err = child(MEMORY, str(n), method).communicate(timeout=300)
    lines = out.splitlines()
    assert len(lines) == 3, err
    assert f"need {arrays * 16 * 2**n} bytes" in lines[0]
    assert lines[1] == "progress calls: 0"
    assert lines[2] == "usable True"


def test_simplify_checks_atol() -> None:
    H = spinflux.Hamiltonian([("XZ", 1.0), ("ZZ", 0.5)])
    for bad, error in [
        (float("nan"), ValueError),
        (-1.0, ValueError),
        ("0", TypeError),
        (np.array([1.0, 2.0]), TypeError),
        (None, TypeError),
    ]:
        with pytest.raises(error, match="atol"):
            H.simplify(bad)


def test_malformed_arguments_never_crash() -> None:
    # A child process: a crash fails this test instead of ending the run.
    result = subprocess.run(
        [sys.executable, str(HERE / "malformed_inputs.py"), "400"],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=HERE,
    )
    assert result.returncode == 0, (
        f"exit status {result.returncode}\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    )


@pytest.mark.parametrize("save", [False, True])
def test_ctrl_c_ends_the_quench_with_one_line(save: bool, tmp_path: Path) -> None:
    pytest.importorskip("tqdm")
    # Minutes of evolution (steps of 1e5, as long as rtol allows): the interrupt ends it.
    argv = ["quench", "--n", "18", "--times", "0:2e5:3", "--progress"]
    if save:
        pytest.importorskip("h5py")
        argv += ["--save", str(tmp_path / "run.h5")]
    proc = subprocess.Popen(
        [sys.executable, "-m", "spinflux", *argv],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert proc.stderr is not None
    try:
        # The progress bar's first characters: the evolution has started.
        first = proc.stderr.read(1)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        # Whatever failed, the child does not run on for minutes.
        proc.kill()
        proc.wait()
    err = first + err
    assert proc.returncode == 130, err
    assert "Traceback" not in err
    hint = f"; --resume {tmp_path / 'run.h5'} goes on" if save else ""
    assert err.endswith(f"\npython -m spinflux: interrupted{hint}\n"), err
    # The header and the one time done (t = 0) were out before the interrupt.
    rows = [line.split() for line in out.splitlines() if not line.startswith("#")]
    assert out.startswith("# transverse-field Ising chain")
    assert rows == [["0.0000", "1.0000000000", "1.0000000000"]]
