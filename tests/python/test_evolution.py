"""The propagators through the module, against independent references."""

import gc
import threading
import time

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse.linalg as spl
from threadpoolctl import threadpool_limits

import _spinflux as sf
import spinflux
from spinflux._evolve import resolve_method
from spinflux._sector import Space

from dense_oracle import dense, ising_chain, random_state, random_terms, random_vector, sparse

pmp = pytest.mark.parametrize
PROPAGATORS = [sf._evolve_higham, sf._evolve_krylov, sf._evolve_chebyshev]
by_name = pmp("evolve", PROPAGATORS, ids=["taylor", "krylov", "chebyshev"])


def ham(terms):
    return sf._Hamiltonian([sf._PauliWord(c, s) for s, c in terms])


@pytest.fixture
def small():
    """A random Hermitian 5-qubit Pauli sum with an identity part, and a state."""
    rng = np.random.default_rng(7)
    terms = random_terms(rng, 5, 14, identity=0.4)
    return terms, ham(terms), random_state(rng, 5)


def test_signature_text():
    expected = (
        "(ham: _spinflux._Hamiltonian, psi: ndarray[dtype=complex128, shape=(*), order='C', "
        "device='cpu', writable=False], theta: float, rtol: float, num_threads: int, "
        "progress: collections.abc.Callable[[int, int], None] | None = None) "
        "-> numpy.ndarray[dtype=complex128, shape=(*), order='C']"
    )
    for f in PROPAGATORS:
        assert f.__doc__.splitlines()[0] == f.__name__ + expected


@by_name
@pmp("theta", [0.1, -0.7, 3.0, -12.0, 60.0])
@pmp("rtol", [1e-4, 1e-8, 1e-12])
def test_matches_dense_expm(evolve, small, theta, rtol):
    terms, h, psi = small
    exact = sl.expm(-1j * theta * dense(terms)) @ psi
    out = evolve(h, psi, theta, rtol, 2)
    assert np.linalg.norm(out - exact) <= rtol * np.linalg.norm(psi) + 1e-12


@by_name
@pmp("n, theta", [(7, 4.0), (9, -1.5)])
def test_krylov_space_smaller_than_state(evolve, n, theta):
    # N > 64, so the Krylov propagator works with a proper subspace and substeps.
    rng = np.random.default_rng(n)
    terms = random_terms(rng, n, 3 * n, identity=-0.3)
    psi = random_state(rng, n)
    exact = sl.expm(-1j * theta * dense(terms)) @ psi
    for rtol in (1e-6, 1e-10):
        assert np.linalg.norm(evolve(ham(terms), psi, theta, rtol, 3) - exact) <= rtol + 1e-12


@by_name
def test_larger_chain_against_expm_multiply(evolve):
    n = 14
    terms = [*ising_chain(n, h=0.8), ("Y" + "I" * (n - 2) + "Y", 0.3), ("I" * n, 0.2)]
    rng = np.random.default_rng(3)
    psi = random_state(rng, n)
    exact = spl.expm_multiply(-1j * 2.0 * sparse(terms).tocsc(), psi)
    out = evolve(ham(terms), psi, 2.0, 1e-8, 4)
    assert np.linalg.norm(out - exact) <= 1e-8 * 5


def test_non_hermitian_with_taylor(small):
    rng = np.random.default_rng(11)
    terms = [*random_terms(rng, 4, 8, hermitian=False), ("IIII", 0.3 - 0.2j)]
    psi = random_state(rng, 4)
    exact = sl.expm(-1j * 0.8 * dense(terms)) @ psi
    out = sf._evolve_higham(ham(terms), psi, 0.8, 1e-10, 1)
    assert np.linalg.norm(out - exact) <= 1e-10 * np.linalg.norm(exact) + 1e-12


hermitian_only = pmp(
    "evolve", [sf._evolve_krylov, sf._evolve_chebyshev], ids=["krylov", "chebyshev"]
)


@hermitian_only
def test_hermitian_propagators_refuse_non_hermitian_residual(evolve):
    h = ham([("XZ", 1 + 0.5j), ("ZZ", 1.0)])
    with pytest.raises(ValueError, match=r"Hermitian.*Taylor propagator"):
        evolve(h, np.ones(4, complex), 1.0, 1e-8, 1)


@hermitian_only
def test_hermitian_propagators_merge_equal_operators_before_judging(evolve):
    # 1j*XZ - 1j*XZ is zero; a complex identity coefficient only scales.
    terms = [("XZ", 1j), ("XZ", -1j), ("ZI", 0.5), ("II", 0.1j)]
    psi = random_state(np.random.default_rng(0), 2)
    exact = sl.expm(-1j * 1.3 * dense(terms)) @ psi
    assert np.allclose(evolve(ham(terms), psi, 1.3, 1e-10, 1), exact, atol=1e-10)


@by_name
def test_sign_convention_and_identity_phase(evolve):
    psi = np.array([1, 0], complex)
    expected = np.array([np.cos(1.0), -1j * np.sin(1.0)])
    assert np.abs(evolve(ham([("X", 1.0)]), psi, 1.0, 1e-8, 1) - expected).max() < 5e-9
    shifted = evolve(ham([("X", 1.0), ("I", 0.5)]), psi, 1.0, 1e-8, 1)
    assert np.abs(shifted - np.exp(-0.5j) * expected).max() < 5e-9


@by_name
def test_zero_theta_and_zero_state(evolve, small):
    _, h, psi = small
    for theta in (0.0, -0.0):
        assert np.array_equal(evolve(h, psi, theta, 1e-8, 1), psi)
    assert not np.any(evolve(h, np.zeros(32, complex), 2.0, 1e-8, 1))


@by_name
def test_results_identical_for_every_thread_count(evolve):
    terms = [*ising_chain(12, h=1.1), ("XX" + "I" * 10, 0.4)]
    psi = random_state(np.random.default_rng(5), 12)
    ref = evolve(ham(terms), psi, 1.7, 1e-8, 1)
    for threads in (2, 7, 64):
        assert np.array_equal(evolve(ham(terms), psi, 1.7, 1e-8, threads), ref)


@by_name
def test_huge_thread_count_is_capped(evolve):
    # The runtime would abort the process trying to create 2^31 - 1 threads.
    h = ham([("XZ", 1.0), ("ZI", 0.5)])
    psi = np.ones(4, complex) / 2
    assert np.array_equal(evolve(h, psi, 0.4, 1e-8, 2**31 - 1), evolve(h, psi, 0.4, 1e-8, 1))


@by_name
def test_result_array_properties(evolve, small):
    _, h, psi = small
    psi.flags.writeable = False
    before = psi.copy()
    out = evolve(h, psi, 0.5, 1e-8, 1)
    assert out.dtype == np.complex128 and out.shape == (32,) and out.flags.c_contiguous
    assert out.flags.writeable and out.flags.owndata is False
    assert not np.shares_memory(out, psi)
    assert np.array_equal(psi, before)
    again = evolve(h, psi, 0.5, 1e-8, 1)
    out[:] = 0
    assert np.array_equal(evolve(h, psi, 0.5, 1e-8, 1), again)


@by_name
def test_result_outlives_arguments(evolve):
    h = ham([("XY", 1.0), ("ZZ", 0.2)])
    psi = np.arange(4, dtype=complex)
    out = evolve(h, psi, 0.3, 1e-8, 1)
    expected = out.copy()
    del h, psi
    gc.collect()
    assert np.array_equal(out, expected)


@by_name
def test_converted_inputs(evolve, small):
    _, h, psi = small
    ref = evolve(h, psi.real.copy().astype(complex), 0.9, 1e-8, 1)
    assert np.array_equal(evolve(h, psi.real.copy(), 0.9, 1e-8, 1), ref)
    strided = np.zeros(64, complex)
    strided[::2] = psi
    assert np.array_equal(evolve(h, strided[::2], 0.9, 1e-8, 1), evolve(h, psi, 0.9, 1e-8, 1))


@by_name
def test_keywords_and_number_conversions(evolve, small):
    _, h, psi = small
    ref = evolve(h, psi, 2.0, 1e-8, 1)
    assert np.array_equal(evolve(num_threads=1, rtol=1e-8, psi=psi, theta=2.0, ham=h), ref)
    assert np.array_equal(evolve(h, psi, 2, 1e-8, np.int64(1)), ref)
    # An int rtol converts, and then meets the core's range like a float.
    with pytest.raises(ValueError, match=r"rtol must be in \(0, 1\), got 1$"):
        evolve(h, psi, 2.0, 1, 1)


@by_name
@pmp(
    "change",
    [
        {"psi": np.ones((4, 8), complex)},
        {"psi": [1.0] * 32},
        {"psi": None},
        {"ham": None},
        {"ham": sf._PauliWord(1.0, "XXXXX")},
        {"num_threads": 1.0},
        {"num_threads": 2**31},
        {"theta": "1"},
    ],
    ids=["2d", "list", "none", "ham-none", "ham-word", "threads-float", "threads-big", "theta-str"],
)
def test_argument_mismatch(evolve, small, change):
    _, h, psi = small
    args = {"ham": h, "psi": psi, "theta": 1.0, "rtol": 1e-8, "num_threads": 1} | change
    with pytest.raises(TypeError, match="incompatible function arguments"):
        evolve(**args)


@by_name
@pmp("length", [16, 33, 1])
def test_wrong_state_length(evolve, small, length):
    _, h, _ = small
    with pytest.raises(ValueError, match=rf"psi has length {length}, .*needs length 32"):
        evolve(h, np.ones(length, complex), 1.0, 1e-8, 1)


@by_name
@pmp("rtol", [0.0, -1e-6, float("nan"), 1.0, float("inf")])
def test_bad_rtol(evolve, small, rtol):
    _, h, psi = small
    with pytest.raises(ValueError, match=r"rtol must be in \(0, 1\), got"):
        evolve(h, psi, 1.0, rtol, 1)


@by_name
def test_unbounded_norm(evolve, small):
    _, h, psi = small
    with pytest.raises(ValueError, match="must be finite"):
        evolve(h, psi, float("inf"), 1e-8, 1)
    with pytest.raises(ValueError, match="must be finite"):
        evolve(ham([("XZ", float("inf"))]), np.ones(4, complex), 1.0, 1e-8, 1)


@by_name
def test_nan_theta_propagates(evolve, small):
    _, h, psi = small
    assert np.isnan(evolve(h, psi, float("nan"), 1e-8, 1)).all()


@by_name
def test_lock_released_during_evolution(evolve):
    n = 16
    h = ham(ising_chain(n))
    psi = np.zeros(2**n, complex)
    psi[0] = 1
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        time.sleep(0.01)
        start = len(ticks)
        evolve(h, psi, 3.0, 1e-8, 1)
        during = len(ticks) - start
    finally:
        done.set()
        t.join()
    assert during >= 5


# -- long times on a few hundred states: the dense path -------------------------------

U = 2.0**-53


def _long_time_case(name):
    """(H, sector or None, psi, dense matrix of H in the space psi lives in)."""
    rng = np.random.default_rng(30)
    if name.startswith("ising"):
        H = spinflux.ising_chain(8)
    elif name.startswith("random"):
        n = int(name.split()[-1])
        H = spinflux.Hamiltonian(random_terms(rng, n, 3 * n, identity=0.4))
    if name.startswith("xxz"):
        n, k = (int(x) for x in name.split()[-1].split("/"))
        H = spinflux.xxz_chain(n, delta=0.6)
        sector = spinflux.Sector(n, ones=k)
        states = sector.states
        matrix = H.to_matrix()[np.ix_(states, states)]
        psi = random_vector(rng, sector.dimension)
        return H, sector, psi, matrix
    return H, None, random_state(rng, H.num_qubits), H.to_matrix()


@pmp("method", ["auto", "taylor", "krylov", "chebyshev"])
@pmp("case", ["ising 8", "random 8", "random 9", "xxz 12/3", "xxz 10/5"])
def test_long_times_on_a_few_hundred_states_take_the_dense_path(case, method):
    H, sector, psi, matrix = _long_time_case(case)
    times = np.array([0.0, 5e5, 1e6])
    norm = sum(abs(c) for s, c in H.terms if set(s) != {"I"})
    space = Space(sector)
    plan = sf._step_plan(
        space.restrict(H._core_hamiltonian()), 5e5, 1e-8, resolve_method(method, H), 2
    )
    # The series would take some 10^7 products; the dense path one per column.
    assert (plan["method"], plan["products"]) == ("dense", len(psi))
    rtol = plan["rtol"]  # 1e-8, or the rounding floor where that is larger
    got = spinflux.evolve(
        H, psi, times, method=method, rtol=rtol, threads=2, sector=sector, observables={"H": H}
    )
    with threadpool_limits(limits=1, user_api="blas"):  # a woken BLAS pool spins on a busy host
        w, v = sl.eigh(matrix)
    for k, t in enumerate(times):
        want = v @ (np.exp(-1j * t * w) * (v.conj().T @ psi))
        echo = abs(np.vdot(psi, want)) ** 2 / np.vdot(psi, psi).real ** 2
        # Two steps at rtol each; the oracle's own phases are off by about t u |H|.
        bound = k * rtol + 10 * U * t * norm + 1e-12
        assert abs(got.loschmidt_echo[k] - echo) <= 2 * bound, (case, t)
        if k == len(times) - 1:
            assert np.linalg.norm(got.state - want) <= bound * np.linalg.norm(psi), case
    # Energy is conserved to rounding.
    energy = np.vdot(psi, matrix @ psi).real / np.vdot(psi, psi).real
    assert got["H"] == pytest.approx(energy, abs=1e-9 * norm)


def test_a_few_hundred_states_keep_the_series_for_short_steps_and_non_hermitian_h():
    H = spinflux.ising_chain(8)
    for method in ("taylor", "krylov", "chebyshev"):
        assert sf._step_plan(H._core_hamiltonian(), 1.0, 1e-8, method)["method"] == "series"
    lossy = spinflux.Hamiltonian([*H.terms, ("XIIIIIII", 0.3j)])
    assert sf._step_plan(lossy._core_hamiltonian(), 1e6, 1e-6, "taylor")["method"] == "series"
    # Above 2048 states the matrix is not formed, however long the step.
    big = spinflux.ising_chain(12)
    assert sf._step_plan(big._core_hamiltonian(), 1e4, 1e-8, "chebyshev")["method"] == "series"


@pmp("n", [8, 9])
def test_ground_state_phase_of_the_ising_ring_at_a_long_time_is_exact(n):
    """H = -sum Z Z - sum X on a ring: free fermions, E0 = -sum_k 2 |sin(k / 2)| over
    k = pi (2m + 1) / n. The ground state's phase after t = 1e6 is -E0 t to the rounding
    floor 4 e u t sum|c| (some 2e-8), which a step cannot beat."""
    mpmath = pytest.importorskip("mpmath")
    with mpmath.workdps(30):
        E0 = -sum(2 * abs(mpmath.sin(mpmath.pi * (2 * m + 1) / (2 * n))) for m in range(n))
        H = spinflux.ising_chain(n, periodic=True)
        with threadpool_limits(limits=1, user_api="blas"):
            w, v = sl.eigh(H.to_matrix())
        assert abs(w[0] - float(E0)) < 1e-13 and w[1] - w[0] > 0.05  # a gap: v[:, 0] is sharp
        t = 1e6
        rtol = sf._step_plan(H._core_hamiltonian(), t, 1e-8, "chebyshev")["rtol_floor"]
        got = spinflux.evolve(H, v[:, 0], t, rtol=rtol, threads=2)  # one step at the floor
        overlap = complex(np.vdot(v[:, 0], got))
        # The phase error, exactly: arg(<psi0|psi(t)> e^{i E0 t}), E0 t reduced in mpmath.
        phase = mpmath.mpf(t) * E0
        turn = complex(mpmath.cos(phase), mpmath.sin(phase))
        assert abs(overlap * turn - 1) <= rtol


_DENSE_RUN = """
import sys, time
import numpy as np
import spinflux
H = spinflux.ising_chain(11, periodic=True)  # 2048 states: a decomposition of many seconds
psi = spinflux.product_state("+" * 11)
print("ready", flush=True)
try:
    spinflux.evolve(H, psi, 1e5, threads=1)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("stopped", time.monotonic(), flush=True)
"""


def test_sigint_stops_the_dense_path_within_its_decomposition():
    import signal
    import subprocess
    import sys

    proc = subprocess.Popen(
        [sys.executable, "-c", _DENSE_RUN],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert out.startswith("stopped"), (out, err)
    # Heard within a column of the reduction; loose for a loaded machine.
    assert float(out.split()[1]) - sent < 5.0
