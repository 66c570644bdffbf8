"""The entropies' worker pool: records in submission order, copies, bounds, errors, and an
evolution with the same bits whether its entropies run on workers or in line."""

from __future__ import annotations

import signal
import threading
import time
from typing import Any

import numpy as np
import pytest
from threadpoolctl import threadpool_info

import spinflux
import spinflux._evolve as evolve_module
from spinflux import _entropy_pool
from spinflux._entropy_pool import EntropyPool, split
from spinflux._measure import entropy_of


def collect(pool: EntropyPool, keys: list[int], states: list[np.ndarray]) -> list[Any]:
    """The loop of an evolution: submit each state, take what is ready, then the rest."""
    out = []
    for key, state in zip(keys, states):
        pool.submit(key, state)
        out.extend(pool.ready())
    out.extend(pool.ready(wait=True))
    return out


@pytest.mark.parametrize("helps", [False, True])
@pytest.mark.parametrize("workers", [0, 1, 3])
def test_records_come_back_in_submission_order(workers: int, helps: bool) -> None:
    # The first states take longest, so the workers finish them last.
    def measure(state: np.ndarray) -> float:
        time.sleep(0.02 * (5 - float(state[0].real)) if workers else 0.0)
        return float(state[0].real) ** 2

    states = [np.full(3, k, dtype=complex) for k in range(6)]
    with EntropyPool(measure, workers, helps) as pool:
        records = collect(pool, list(range(6)), states)
    assert [key for key, _, _ in records] == list(range(6))
    assert [result for _, _, result in records] == [k * k for k in range(6)]
    assert all(np.array_equal(s, np.full(3, k)) for k, s, _ in records)


def test_a_workers_error_comes_after_the_records_before_it() -> None:
    def measure(state: np.ndarray) -> int:
        if state[0] == 2:
            raise ValueError("no entropy for state 2")
        return int(state[0].real)

    got = []
    with EntropyPool(measure, 2) as pool, pytest.raises(ValueError, match="state 2"):
        for k in range(4):
            pool.submit(k, np.full(1, k + 0j))
        got.extend(key for key, _, _ in pool.ready(wait=True))
    # The records before the error came out, and none after it.
    assert got == [0, 1]


def test_the_workers_measure_a_copy() -> None:
    release = threading.Event()

    def measure(state: np.ndarray) -> complex:
        release.wait(10)
        return complex(state[0])

    state = np.ones(4, dtype=complex)
    with EntropyPool(measure, 1) as pool:
        pool.submit(0, state)
        state[:] = 7.0  # the chain writes the next step into this array
        release.set()
        ((_, _, result),) = list(pool.ready(wait=True))
    assert result == 1.0


def test_the_states_held_stay_bounded() -> None:
    # A slow worker: the loop waits in ready() once the pool holds more than its
    # capacity, so no more than capacity + 1 copies exist at once.
    held = []
    gate = threading.Semaphore(0)

    def measure(state: np.ndarray) -> None:
        gate.acquire(timeout=10)

    with EntropyPool(measure, 1) as pool:
        capacity = pool._capacity
        done = threading.Event()

        def loop() -> None:
            for k in range(8):
                pool.submit(k, np.zeros(1, dtype=complex))
                held.append(len(pool._order))
                list(pool.ready())
            done.set()

        producer = threading.Thread(target=loop, daemon=True)
        producer.start()
        time.sleep(0.3)
        assert not done.is_set()
        assert len(held) == capacity + 1
        for _ in range(8):
            gate.release()
        producer.join(10)
    assert done.is_set()
    assert max(held) == capacity + 1


@pytest.mark.parametrize("helps", [False, True])
def test_the_caller_measures_while_it_waits_when_it_helps(helps: bool) -> None:
    # The one worker is stuck on the first state: a helping caller measures the
    # others itself, and still takes the records back in order.
    gate = threading.Event()
    where: list[int] = []

    def measure(state: np.ndarray) -> int:
        if state[0] == 0:
            gate.wait(10)
        where.append(threading.get_ident())
        return int(state[0].real)

    with EntropyPool(measure, 1, helps) as pool:
        for k in range(4):
            pool.submit(k, np.full(1, k + 0j))
        threading.Timer(0.3, gate.set).start()
        keys = [key for key, _, _ in pool.ready(wait=True)]
    assert keys == [0, 1, 2, 3]
    assert (threading.get_ident() in where) == helps


def test_the_callers_team_helps_while_it_waits() -> None:
    # Both workers are stuck on the first two states; the caller, waiting, hands the
    # next three to its team of three: all three measure at once (the barrier breaks
    # unless they do), and none is still measuring when ready() hands control back.
    gate = threading.Event()
    together = threading.Barrier(3, timeout=5)
    running: set[int] = set()
    lock = threading.Lock()

    def measure(state: np.ndarray) -> int:
        k = int(state[0].real)
        if k < 2:
            gate.wait(10)
            return k
        if k < 5:
            with lock:
                running.add(k)
            together.wait()
            with lock:
                running.discard(k)
        return k

    with EntropyPool(measure, 2, 3) as pool:
        out = []
        threading.Timer(0.5, gate.set).start()
        for k in range(8):
            pool.submit(k, np.full(1, k + 0j))
            out.extend(pool.ready())
            assert not running
        out.extend(pool.ready(wait=True))
    assert [key for key, _, _ in out] == list(range(8))
    assert [result for _, _, result in out] == list(range(8))


@pytest.mark.parametrize(
    ("n", "cuts", "ones", "helps"),
    [
        (20, [tuple(range(10))], None, True),  # 1024 x 1024
        (22, [tuple(range(11))], None, False),  # 2048 x 2048
        (30, [(0, 1, 2, 3, 4)], None, True),  # 32 x 2**25
        (22, [(0,), tuple(range(11))], None, False),
        (24, [tuple(range(12))], 12, True),  # blocks up to C(12, 6) = 924
        (26, [tuple(range(13))], 13, False),  # C(13, 6) = 1716
        (26, [tuple(range(13))], 1, True),  # one 1 in 26: blocks of a row or a column
    ],
)
def test_the_caller_helps_only_with_short_decompositions(
    n: int, cuts: list[tuple[int, ...]], ones: int | None, helps: bool
) -> None:
    assert _entropy_pool.helps_with(n, cuts, ones) == helps


@pytest.mark.parametrize("cores", range(1, 33))
def test_the_team_and_the_workers_share_the_cores(cores: int) -> None:
    team, workers = split(cores)
    assert team + workers == cores
    assert team >= 1
    assert workers == 0 if cores == 1 else workers >= 1


def test_the_workers_fit_the_free_memory(monkeypatch: pytest.MonkeyPatch) -> None:
    # 1000 bytes free, half of it for the workers: each holds 5 states' worth.
    monkeypatch.setattr(
        _entropy_pool.os, "sysconf", lambda name: 1 if name == "SC_PAGE_SIZE" else 1000
    )
    assert split(8, 10) == (4, 4)
    assert split(8, 50) == (6, 2)
    assert split(8, 200) == (8, 0)
    assert _entropy_pool.vectors_for(8, 50) == 10


@pytest.mark.parametrize(
    ("team", "workers", "state_bytes", "extra"),
    [
        (6, 2, 50, 0),  # the workers hold all 500 bytes
        (6, 1, 50, 1),  # 250 left: one decomposition's work of 150
        (6, 0, 10, 5),  # room for 16: the team's 5 besides the caller
        (1, 0, 10, 0),  # a team of the caller alone
    ],
)
def test_the_teams_helpers_fit_the_free_memory(
    monkeypatch: pytest.MonkeyPatch, team: int, workers: int, state_bytes: int, extra: int
) -> None:
    monkeypatch.setattr(
        _entropy_pool.os, "sysconf", lambda name: 1 if name == "SC_PAGE_SIZE" else 1000
    )
    assert _entropy_pool.helpers(team, workers, state_bytes) == extra
    # 8 threads of states of 20 bytes: 4 workers hold 400 bytes, one helper's work 60.
    assert _entropy_pool.vectors_for(8, 20) == 4 * 5 + 3


def _blas_threads() -> list[int]:
    return [int(lib["num_threads"]) for lib in threadpool_info() if lib["user_api"] == "blas"]


@pytest.fixture
def workers(monkeypatch: pytest.MonkeyPatch, request: pytest.FixtureRequest) -> int:
    """evolve's entropies on this many workers (0: in line), whatever the thread count."""
    count: int = request.param
    monkeypatch.setattr(evolve_module, "split", lambda cores, *_: (max(1, cores - count), count))
    return count


def quench(sector: bool, threads: int = 2, **options: Any) -> Any:
    n = 12
    H = spinflux.xxz_chain(n, delta=0.5) if sector else spinflux.ising_chain(n, h=0.9)
    space = spinflux.Sector(n, ones=6) if sector else None
    psi = space.product_state("01" * 6) if space else spinflux.product_state("+" * n)
    cuts = {"half": list(range(6)), "scattered": [0, 3, 4, 7, 9]}
    return spinflux.evolve(
        H,
        psi,
        np.linspace(0, 2, 9),
        threads=threads,
        entropies=cuts,
        observables={"h": H},
        sector=space,
        **options,
    )


@pytest.mark.parametrize(
    ("workers", "threads"), [(0, 2), (1, 2), (3, 2), (1, 4)], indirect=["workers"]
)
@pytest.mark.parametrize("sector", [False, True])
def test_evolve_entropies_have_the_same_bits_on_workers(
    workers: int, threads: int, sector: bool
) -> None:
    # The reference: each time's state through the entropy function in line. With 4
    # threads and 1 worker the caller's team of 3 helps while it waits.
    before = _blas_threads()
    result = quench(sector, threads)
    assert _blas_threads() == before
    n, space = 12, (spinflux.Sector(12, ones=6) if sector else None)
    H = spinflux.xxz_chain(n, delta=0.5) if sector else spinflux.ising_chain(n, h=0.9)
    psi = space.product_state("01" * 6) if space else spinflux.product_state("+" * n)
    from spinflux._sector import Space

    for k, t in enumerate(np.linspace(0, 2, 9)):
        state = spinflux.evolve(
            H, psi, np.linspace(0, 2, 9)[: k + 1], threads=1, observables={"h": H}, sector=space
        ).state
        for name, qubits in (("half", tuple(range(6))), ("scattered", (0, 3, 4, 7, 9))):
            want = entropy_of(state, qubits, n, 1.0, Space(space))
            assert result.entropies[name][k] == want, (name, t)


@pytest.mark.parametrize("workers", [3], indirect=True)
def test_the_entropies_run_beside_the_propagation(workers: int) -> None:
    where = []

    def traced(*args: Any) -> float:
        where.append(threading.get_ident())
        return entropy_of(*args)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_entropy_pool, "entropy_of", traced)
        quench(False)
    # The caller may measure some itself while it waits; the workers take the rest.
    assert set(where) - {threading.get_ident()}


@pytest.mark.parametrize("workers", [2], indirect=True)
def test_sigint_while_waiting_for_entropies_stops_at_once(workers: int) -> None:
    release = threading.Event()
    main = threading.get_ident()
    before = _blas_threads()

    def stuck(*args: Any) -> float:
        release.wait(30)
        return 0.0

    timer = threading.Timer(0.5, signal.pthread_kill, (main, signal.SIGINT))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_entropy_pool, "entropy_of", stuck)
        timer.start()
        start = time.monotonic()
        try:
            with pytest.raises(KeyboardInterrupt):
                quench(False)
        finally:
            release.set()
            timer.cancel()
    assert time.monotonic() - start < 10.0
    assert _blas_threads() == before


@pytest.mark.parametrize("workers", [2], indirect=True)
def test_a_saved_run_on_workers_is_the_run_in_line(
    workers: int, tmp_path: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    pytest.importorskip("h5py")
    on_workers = quench(False, save=tmp_path / "workers.h5", save_states="all")
    monkeypatch.setattr(evolve_module, "split", lambda cores, *_: (cores, 0))
    in_line = quench(False, save=tmp_path / "line.h5", save_states="all")
    for a, b in (
        (on_workers, in_line),
        (spinflux.load(tmp_path / "workers.h5"), spinflux.load(tmp_path / "line.h5")),
    ):
        assert all(np.array_equal(a.entropies[k], b.entropies[k]) for k in a.entropies)
        assert np.array_equal(a.overlaps, b.overlaps)
        assert np.array_equal(a.state, b.state)


@pytest.mark.parametrize(
    ("options", "held"), [([], "holds 5 of them"), (["--entropy"], "holds 1005 of them")]
)
def test_the_command_lines_memory_check_counts_the_pool(
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    options: list[str],
    held: str,
) -> None:
    import io

    import spinflux._cli as cli
    import spinflux._cli.quench as quench

    # n = 31: 32 GiB a vector, more than this machine's memory for any count.
    monkeypatch.setattr(quench, "vectors_for", lambda threads, size: 1000)
    monkeypatch.setattr(
        quench, "evolve_telling", lambda *a, **k: pytest.fail("evolved before failing")
    )
    with pytest.raises(SystemExit):
        cli.main(["quench", "--n", "31", "--no-symmetries", *options], out=io.StringIO())
    assert held in capsys.readouterr().err


class _CountingGathers:
    """A sector's core basis that counts the core's gathers of Schmidt blocks."""

    def __init__(self, core: Any) -> None:
        self._core = core
        self.gathers = 0

    def __getattr__(self, name: str) -> Any:
        return getattr(self._core, name)

    def _schmidt_blocks(self, *args: Any) -> Any:
        self.gathers += 1
        return self._core._schmidt_blocks(*args)


@pytest.mark.parametrize("ones", [5, 6])
def test_sector_blocks_are_ranked_once_per_cut_not_per_state(ones: int) -> None:
    # Ranking the halves of every sector state anew for each state cost a fifth of
    # an entropy at n = 24; the workers' entropies must still be the in-line ones.
    from spinflux._sector import Space

    n = 12
    sector = spinflux.Sector(n, ones=ones)
    space = Space(sector)
    cuts = [tuple(range(6)), (0, 3, 4, 7, 9), (11,), tuple(range(1, n))]
    rng = np.random.default_rng(5)
    states = [
        rng.standard_normal(sector.dimension) + 1j * rng.standard_normal(sector.dimension)
        for _ in range(5)
    ]
    want = [[entropy_of(s, q, n, 1.0, space) for q in cuts] for s in states]
    counting = _CountingGathers(sector._core)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sector, "_core", counting)
        with _entropy_pool.entropy_pool(n, cuts, space, 2) as pool:
            got = [result for _, _, result in collect(pool, list(range(5)), states)]
    assert got == want
    assert counting.gathers == len(cuts)
