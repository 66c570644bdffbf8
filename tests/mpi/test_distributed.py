"""The distributed evolution, run under ``mpirun -np P`` for P = 1, 2 and 4.

Every test is collective: all ranks run it with the same arguments. Results
are compared with the single-process ``spinflux.evolve`` (same plans, so
rounding-level agreement) and, once, with SciPy's ``expm_multiply``.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import pytest
import scipy.sparse.linalg

import spinflux

mpi = pytest.importorskip("spinflux.mpi")
import _spinflux_mpi  # noqa: E402
from mpi4py import MPI  # noqa: E402

import _spinflux  # noqa: E402

COMM = MPI.COMM_WORLD
THREADS = 2


def random_sum(n: int, count: int, seed: int, complex_coeffs: bool = False) -> spinflux.Hamiltonian:
    """Random words whose first two letters (the global qubits at P = 4) include X and Y."""
    rng = np.random.default_rng(seed)
    terms = []
    for i in range(count):
        letters = rng.choice(list("IXYZ"), size=n)
        letters[i % 2] = "XY"[i % 2] if i % 3 else letters[i % 2]
        c = rng.normal() + (1j * rng.normal() if complex_coeffs else 0.0)
        terms.append(("".join(letters), c))
    terms.append(("I" * n, 0.3))
    return spinflux.Hamiltonian(terms)


MODELS = {
    "ising": (spinflux.ising_chain(12, h=0.7, periodic=True), "+-+-01+-+-01"),
    "xxz": (spinflux.xxz_chain(13, delta=0.6, periodic=True), "0101010101010"),
    "random": (random_sum(14, 30, seed=5), "+0-1+0-1+0-1+0"),
}


def local_slice(n: int) -> slice:
    span = mpi.local_range(n)
    return slice(span.start, span.stop)


def global_max(value: float) -> float:
    result: float = COMM.allreduce(value, op=MPI.MAX)
    return result


@pytest.mark.parametrize("method", ["chebyshev", "krylov", "taylor"])
@pytest.mark.parametrize("model", sorted(MODELS))
def test_matches_single_process(model: str, method: str) -> None:
    H, pattern = MODELS[model]
    n = H.num_qubits
    mz = spinflux.Hamiltonian([("Z" + "I" * (n - 1), 1.0), ("I" * (n - 1) + "X", 0.5)])
    times = [0.0, 0.4, 1.1]
    options = {"method": method, "rtol": 1e-12, "observables": {"H": H, "m": mz}}
    ref = spinflux.evolve(H, spinflux.product_state(pattern), times, **options, threads=THREADS)
    got = mpi.evolve(H, mpi.product_state(pattern), times, **options, threads=THREADS)
    err = np.linalg.norm(got.state - ref.state[local_slice(n)]) ** 2
    total = COMM.allreduce(err)
    assert np.sqrt(total) <= 1e-13 * np.linalg.norm(ref.state)
    np.testing.assert_allclose(got.overlaps, ref.overlaps, rtol=0, atol=1e-13)
    for name in ("H", "m"):
        scale = max(1.0, float(np.abs(ref[name]).max()))
        np.testing.assert_allclose(got[name], ref[name], rtol=0, atol=1e-13 * scale)


def test_non_hermitian_taylor_matches_single_process() -> None:
    H = random_sum(12, 20, seed=9, complex_coeffs=True)
    psi = spinflux.product_state("+" * 12)
    ref = spinflux.evolve(H, psi, 0.3, rtol=1e-12, threads=THREADS)
    got = mpi.evolve(H, mpi.product_state("+" * 12), 0.3, rtol=1e-12, threads=THREADS)
    assert isinstance(got, np.ndarray)
    err = COMM.allreduce(np.linalg.norm(got - ref[local_slice(12)]) ** 2)
    assert np.sqrt(err) <= 1e-13 * np.linalg.norm(ref)


def test_matches_expm_multiply() -> None:
    H, pattern = MODELS["random"]
    psi = spinflux.product_state(pattern)
    exact = scipy.sparse.linalg.expm_multiply(-1j * 0.7 * H.to_sparse(), psi)
    got = mpi.evolve(H, mpi.product_state(pattern), 0.7, rtol=1e-12, threads=THREADS)
    err = COMM.allreduce(np.linalg.norm(got - exact[local_slice(H.num_qubits)]) ** 2)
    assert np.sqrt(err) <= 1e-10


def test_rerun_gives_the_same_bits_and_every_rank_the_same_values() -> None:
    H, _ = MODELS["random"]
    n = H.num_qubits
    runs = [
        mpi.evolve(
            H, mpi.random_state(n, seed=3), [0.5, 1.0], observables={"H": H}, threads=THREADS
        )
        for _ in range(2)
    ]
    assert runs[0].state.tobytes() == runs[1].state.tobytes()
    assert runs[0].overlaps.tobytes() == runs[1].overlaps.tobytes()
    values = np.concatenate(
        [runs[0].overlaps.view(np.float64), runs[0].loschmidt_echo, runs[0]["H"]]
    )
    everyone = COMM.allgather(values.tobytes())
    assert all(v == everyone[0] for v in everyone)


# Mixed (a minus sign on a global qubit, on a local one), and basis states whose 1 is on
# rank 0, on the last rank, or on one in between.
@pytest.mark.parametrize(
    "pattern", ["+-01" * 3, "-+" + "01" * 5, "0" * 12, "1" * 12, "01" * 6, "10" * 6]
)
def test_states_are_chunks_of_the_whole(pattern: str) -> None:
    n = 12
    assert len(mpi.local_range(n)) * COMM.Get_size() == 2**n
    whole = mpi.gather(mpi.product_state(pattern))
    single = mpi.random_state(n, seed=11, comm=MPI.COMM_SELF)
    gathered = mpi.gather(mpi.random_state(n, seed=11))
    if COMM.Get_rank() == 0:
        # The same bits as one process's state, the signs of the zeros too.
        expected = np.asarray(spinflux.product_state(pattern), dtype=np.complex128)
        np.testing.assert_array_equal(whole.view(np.uint64), expected.view(np.uint64))
        np.testing.assert_allclose(gathered, single, rtol=0, atol=1e-15)
    else:
        assert whole is None and gathered is None


@pytest.mark.parametrize(
    ("n", "ranks", "works"),
    [(12, 3, "1, 2, 4"), (12, 6, "1, 2, 4"), (10, 2, "1"), (12, 0, "1, 2, 4")],
)
def test_rank_counts_that_do_not_split_are_refused(n: int, ranks: int, works: str) -> None:
    with pytest.raises(ValueError, match=f"rank counts that work: {works}$"):
        _spinflux_mpi._global_qubit_count(n, ranks)


@pytest.mark.skipif(COMM.Get_size() != 4, reason="needs four ranks to form three")
def test_three_ranks_refused_in_evolve() -> None:
    sub = COMM.Split(color=int(COMM.Get_rank() < 3), key=COMM.Get_rank())
    try:
        if COMM.Get_rank() < 3:
            H, _ = MODELS["ising"]
            with pytest.raises(ValueError, match=r"over 3 ranks: .*rank counts that work: 1, 2, 4"):
                mpi.evolve(H, np.zeros(2), 0.1, comm=sub)
    finally:
        sub.Free()


def test_bad_arguments_are_refused() -> None:
    H, pattern = MODELS["ising"]
    psi = mpi.product_state(pattern)
    with pytest.raises(ValueError, match="unknown method 'lanczos'"):
        mpi.evolve(H, psi, 0.1, method="lanczos")
    with pytest.raises(ValueError, match=r"psi has length 3, .* over \d ranks, and needs length"):
        mpi.evolve(H, np.ones(3), 0.1)
    with pytest.raises(ValueError, match="rtol"):
        mpi.evolve(H, psi, 0.1, rtol=0.0)
    with pytest.raises(ValueError, match="zero vector"):
        mpi.evolve(H, np.zeros_like(psi), 0.1)


_HUGE = spinflux.Hamiltonian([("XZ" + "I" * 10, 1e308)])


# Refusals that do not depend on how psi is split: the words of spinflux.evolve.
@pytest.mark.parametrize(
    "kwargs",
    [
        {"hamiltonian": "XZ"},
        {"hamiltonian": _HUGE, "t": [-10.0, 10.0]},
        # Steps planned in the order they come, not by length.
        {"hamiltonian": _HUGE, "t": [10.0, -10.0]},
        {"rtol": 1e-300},
        {"rtol": 0.0},
        {
            "method": "krylov",
            "hamiltonian": MODELS["ising"][0] + spinflux.Hamiltonian([("X" + "I" * 11, 0.5j)]),
        },
        {"max_step": 0.1},
        {"observables": {"z": spinflux.Hamiltonian([("Z", 1.0)])}},
        {"zero_column": True},
    ],
)
def test_refusals_word_as_one_process(kwargs: dict[str, object]) -> None:
    H, pattern = MODELS["ising"]
    args: dict[str, object] = {"hamiltonian": H, "t": [0.5, 1.0], **kwargs}
    full, chunk = spinflux.product_state(pattern), mpi.product_state(pattern)
    if args.pop("zero_column", False):
        full, chunk = np.stack([full, 0 * full], axis=1), np.stack([chunk, 0 * chunk], axis=1)
    hamiltonian, t = args.pop("hamiltonian"), args.pop("t")
    with pytest.raises(Exception) as one:
        spinflux.evolve(hamiltonian, full, t, **args)  # type: ignore[arg-type, call-overload]
    with pytest.raises(type(one.value)) as ranks:
        mpi.evolve(hamiltonian, chunk, t, **args)  # type: ignore[arg-type]
    assert str(ranks.value) == str(one.value)


def test_batch_of_wrong_length_names_its_shape() -> None:
    H, _ = MODELS["ising"]
    with pytest.raises(
        ValueError,
        match=r"^psi has shape \(3, 2\), one state per column: psi "
        r"has length 3, .* over \d ranks, and needs length",
    ):
        mpi.evolve(H, np.ones((3, 2)), 0.1)


def _times_two_to(v: np.ndarray, k: int) -> np.ndarray:
    return np.ldexp(v.real, k) + 1j * np.ldexp(v.imag, k)


# 2^-1060 leaves subnormal amplitudes: the unit state is psi scaled back
# exactly, with the bits the subnormal grid kept.
@pytest.mark.parametrize("scale", [1e300, 1e160, 1e-160, 1e-300, 2.0**-1060])
def test_scaled_states_measure_as_the_unit_state(scale: float) -> None:
    # The overlaps and observables are ratios to <psi|psi>; the final state is
    # the unit answer times the scale.
    H, pattern = MODELS["random"]
    n = H.num_qubits
    mz = spinflux.Hamiltonian([("Z" + "I" * (n - 1), 1.0), ("I" * (n - 1) + "X", 0.5)])
    psi = mpi.product_state(pattern) * scale
    exponent = int(np.frexp(scale)[1])
    unit = _times_two_to(psi, -exponent)
    times = [0.4, 1.1]
    want = mpi.evolve(H, unit, times, observables={"z": mz}, threads=THREADS)
    got = mpi.evolve(H, psi, times, observables={"z": mz}, threads=THREADS)
    np.testing.assert_allclose(got.overlaps, want.overlaps, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(got["z"], want["z"], rtol=1e-12, atol=1e-14)
    if scale > 1e-300:
        error = np.linalg.norm(_times_two_to(got.state, -exponent) - want.state) ** 2
        assert COMM.allreduce(float(error)) <= 1e-24


def distributed(H: spinflux.Hamiltonian) -> object:
    return _spinflux_mpi._DistributedOperator([(complex(c), s) for s, c in H.terms], COMM.py2f())


def test_product_bounds_and_steps_are_those_of_one_process_on_every_thread_count() -> None:
    # Complex coefficients, Y and Z on the global qubits, words that are the
    # identity on the local ones.
    H = random_sum(13, 24, seed=4, complex_coeffs=True) + spinflux.Hamiltonian(
        [("ZY" + "I" * 11, 0.4), ("XZ" + "I" * 11, -0.3j)]
    )
    n = H.num_qubits
    op = distributed(H)
    psi = mpi.random_state(n, seed=8)
    full = COMM.allgather(psi)
    exact = H.to_sparse() @ np.concatenate(full)
    one = _spinflux._apply(op, psi, 1)
    assert np.abs(one - exact[local_slice(n)]).max() < 1e-12
    hermitian = distributed(MODELS["xxz"][0])
    bounds = _spinflux._spectral_bounds(hermitian, 1)
    assert bounds == _spinflux._spectral_bounds(MODELS["xxz"][0]._core_hamiltonian(), 1)
    xxz_psi = mpi.random_state(13, seed=2)
    step = _spinflux._evolve_chebyshev(hermitian, xxz_psi, 0.7, 1e-10, 1)
    for threads in (2, 3, 7):
        assert _spinflux._apply(op, psi, threads).tobytes() == one.tobytes()
        again = _spinflux._evolve_chebyshev(hermitian, xxz_psi, 0.7, 1e-10, threads)
        assert again.tobytes() == step.tobytes()


def test_one_operator_type_serves_every_entry_across_ranks() -> None:
    # The rank's share is an _Operator of _spinflux, made from the Hamiltonian
    # itself as from its words; the sums over a chunk are the whole state's.
    H = random_sum(13, 24, seed=9, complex_coeffs=True)
    n = H.num_qubits
    op = _spinflux_mpi._DistributedOperator(H._core_hamiltonian(), COMM.py2f())
    assert isinstance(op, _spinflux._Operator)
    by_words = distributed(H)
    psi, phi = mpi.random_state(n, seed=3), mpi.random_state(n, seed=4)
    assert (
        _spinflux._apply(op, psi, THREADS).tobytes()
        == _spinflux._apply(by_words, psi, THREADS).tobytes()
    )
    full_psi, full_phi = (np.concatenate(COMM.allgather(v)) for v in (psi, phi))
    dense = H.to_sparse()
    np.testing.assert_allclose(
        _spinflux._inner(psi, phi, THREADS, op), np.vdot(full_psi, full_phi), rtol=1e-13
    )
    np.testing.assert_allclose(
        _spinflux._expectation(op, psi, THREADS), np.vdot(full_psi, dense @ full_psi), rtol=1e-12
    )
    workspace = _spinflux._Workspace(op, "taylor")
    step = workspace._step(psi, 0.4, 1e-10, THREADS)
    assert step.tobytes() == _spinflux._evolve_higham(op, psi, 0.4, 1e-10, THREADS).tobytes()


def test_the_largest_part_and_a_nan_on_the_last_rank_are_every_rank_s() -> None:
    op = distributed(MODELS["xxz"][0])
    psi = mpi.random_state(13, seed=1) * 0.5
    last = COMM.Get_rank() == COMM.Get_size() - 1
    if last:
        psi[3] = -7.0j
    assert _spinflux._largest_part(psi, THREADS, op) == 7.0
    if last:
        psi[5] = complex(1.0, np.nan)
    assert np.isnan(_spinflux._largest_part(psi, THREADS, op))


def test_extreme_amplitudes_on_one_rank_scale_on_all() -> None:
    # The largest amplitude is on the last rank only; every rank must take its scale.
    H, _ = MODELS["random"]
    n = H.num_qubits
    psi = mpi.random_state(n, seed=6)
    if COMM.Get_rank() == COMM.Get_size() - 1:
        psi[-1] = 1.0
    op = distributed(H)
    unit = _spinflux._evolve_higham(op, psi, 0.5, 1e-12, THREADS)
    big = _spinflux._evolve_higham(op, psi * 2.0**900, 0.5, 1e-12, THREADS)
    assert np.array_equal(big, unit * 2.0**900)


def test_progress_is_heard_and_its_exception_stops_every_rank() -> None:
    H, pattern = MODELS["xxz"]
    op = distributed(H)
    psi = mpi.product_state(pattern)
    heard: list[tuple[int, int]] = []
    _spinflux._evolve_chebyshev(
        op, psi, 20.0, 1e-8, THREADS, lambda done, total: heard.append((done, total))
    )
    assert heard and heard[-1][0] == heard[-1][1] > 0
    assert [d for d, _ in heard] == sorted(d for d, _ in heard)

    def fail(done: int, total: int) -> None:
        raise ArithmeticError("from the bar")

    rank = COMM.Get_rank()
    # Rank 0 alone raises (the progress bar runs there); the others stop too.
    want = ArithmeticError if rank == 0 else KeyboardInterrupt
    with pytest.raises(want, match="from the bar" if rank == 0 else "stopped on rank 0"):
        _spinflux._evolve_chebyshev(op, psi, 1e4, 1e-8, THREADS, fail if rank == 0 else None)
    # The communicator is clean afterwards: the next call agrees with the first.
    again = _spinflux._evolve_chebyshev(op, psi, 20.0, 1e-8, THREADS)
    assert np.array_equal(again, _spinflux._evolve_chebyshev(op, psi, 20.0, 1e-8, THREADS))


def test_shared_memory_and_messages_give_the_same_bits() -> None:
    # n = 20 on 4 ranks leaves 18 local qubits: words flipping more than 7 of
    # the bits above a tile need several sweeps, so each partner's part runs as
    # a product of its own; the small H has single-sweep parts joined to the
    # local tiles.
    cases = [random_sum(20, 30, seed=11), MODELS["random"][0]]
    for H in cases:
        n = H.num_qubits
        words = [(complex(c), s) for s, c in H.terms]
        shared = _spinflux_mpi._DistributedOperator(words, COMM.py2f())
        messages = _spinflux_mpi._DistributedOperator(words, COMM.py2f(), shared_memory=False)
        assert shared.shares_memory == (COMM.Get_size() > 1)
        assert not messages.shares_memory
        psi = mpi.random_state(n, seed=3)
        got = _spinflux._apply(shared, psi, THREADS)
        assert got.tobytes() == _spinflux._apply(messages, psi, THREADS).tobytes()
        whole = np.concatenate(COMM.allgather(psi))
        exact = _spinflux._apply(H._core_hamiltonian(), whole, THREADS)[local_slice(n)]
        assert global_max(float(np.abs(got - exact).max())) <= 1e-13 * np.abs(exact).max()
        for _ in range(2):  # the outboxes are reused from one product to the next
            step = _spinflux._evolve_higham(shared, psi, 0.2, 1e-10, THREADS)
            assert (
                step.tobytes()
                == _spinflux._evolve_higham(messages, psi, 0.2, 1e-10, THREADS).tobytes()
            )


def cube_on(rank: int, psi: np.ndarray) -> np.ndarray:
    return psi.reshape(-1, 1, 1) if COMM.Get_rank() == rank else psi


def short_on(rank: int, psi: np.ndarray) -> np.ndarray:
    return psi[:-1].copy() if COMM.Get_rank() == rank else psi


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        # An argument refused before any collective call of evolve.
        (
            lambda H, psi, last: mpi.evolve(H, cube_on(last, psi), 0.5, threads=THREADS),
            ValueError,
            "shape",
        ),
        # One refused inside the compiled call, while the other ranks already wait.
        (
            lambda H, psi, last: _spinflux._evolve_chebyshev(
                distributed(H), short_on(last, psi), 5.0, 1e-8, THREADS
            ),
            ValueError,
            "has length",
        ),
        (
            lambda H, psi, last: _spinflux._apply(distributed(H), short_on(last, psi), THREADS),
            ValueError,
            "has length",
        ),
    ],
)
def test_a_failure_on_one_rank_is_raised_on_every_rank(
    call: Callable[..., object], error: type[Exception], match: str, hang_guard: None
) -> None:
    H, pattern = MODELS["xxz"]
    last = COMM.Get_size() - 1
    mine = COMM.Get_rank() == last
    want, text = (error, match) if mine else (RuntimeError, f"rank {last} failed")
    with pytest.raises(want, match=text):
        call(H, mpi.product_state(pattern), last)
    # Nothing is left in flight: the next evolution runs on every rank.
    again = mpi.evolve(H, mpi.product_state(pattern), 0.5, threads=THREADS)
    assert np.isfinite(again).all()
