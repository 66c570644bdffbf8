"""Sectors and symmetry blocks across ranks, under ``mpirun -np P``: each rank holds a range
of the sector's states, and every feature is compared with its one-process function in the
sector (spinflux.evolve(..., sector=S) and the like).

On one rank the products and sums of an evolution are one process's, so its results are the
same bits; imaginary time, thermal averages and spectra take each expectation value as the
product forms it (one process from the stored product), and more ranks add their partial sums
in rank order, both of which round differently: agreement to rounding (relative 1e-12). Every
global value is the same bits on every rank.
"""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse.linalg

import spinflux

mpi = pytest.importorskip("spinflux.mpi")
from mpi4py import MPI  # noqa: E402

COMM = MPI.COMM_WORLD
THREADS = 2
N = 12


def field(n: int) -> spinflux.Hamiltonian:
    return spinflux.Hamiltonian(
        [("I" * q + "Z" + "I" * (n - q - 1), 0.1 * ((5 * q) % 7 - 3)) for q in range(n)]
    )


def zz(n: int) -> spinflux.Hamiltonian:
    """The mean Z_q Z_(q+1) around the ring."""
    return spinflux.Hamiltonian(
        [("I" * q + "ZZ" + "I" * (n - q - 2), 1.0 / n) for q in range(n - 1)]
        + [("Z" + "I" * (n - 2) + "Z", 1.0 / n)]
    )


FIELD = field(N)
# A chain with a random field (U(1) only), and rings, which also have the lattice symmetries.
CHAIN = spinflux.xxz_chain(N, delta=0.6) + FIELD
# A block's product is cut into tiles of 1024 rows, each rank holding whole tiles: 16 qubits
# give the blocks of one symmetry enough of them for 4 ranks.
RING = spinflux.xxz_chain(16, delta=0.6, periodic=True)
RING12 = spinflux.xxz_chain(N, delta=0.6, periodic=True)
MZ0 = spinflux.Hamiltonian([("Z" + "I" * (N - 1), 1.0)])
NEEL = "01" * (N // 2)

# (name, sector, H, an observable of H's symmetries)
CASES = [
    ("u1", spinflux.Sector(N, ones=N // 2), CHAIN, MZ0),
    ("u1-ones-5", spinflux.Sector(N, ones=5), CHAIN, MZ0),
    ("parity", spinflux.Sector(16, ones=8, parity=1), RING, zz(16)),
    ("flip", spinflux.Sector(16, ones=8, flip=-1), RING, zz(16)),
    # Complex characters; one tile of rows, so on one rank only.
    ("k1", spinflux.Sector(N, ones=N // 2, momentum=1), RING12, zz(N)),
]
IDS = [c[0] for c in CASES]


@pytest.fixture(autouse=True)
def enough_rows(request: pytest.FixtureRequest) -> None:
    """Skips a block whose tiles of rows are fewer than the ranks (which it refuses)."""
    sector = getattr(request.node, "callspec", None) and request.node.callspec.params.get("sector")
    if sector is not None and sector.symmetric and -(-sector.dimension // 1024) < COMM.Get_size():
        pytest.skip(f"{sector!r} has too few rows for {COMM.Get_size()} ranks")


def mine(vector: np.ndarray, sector: spinflux.Sector) -> np.ndarray:
    span = mpi.local_range(sector.num_qubits, sector=sector)
    return vector[span.start : span.stop].copy()


def pattern_of(sector: spinflux.Sector) -> str:
    n = sector.num_qubits
    # No symmetry maps it to itself, so no block's characters cancel on it.
    return "0011" + "01" * (n // 2 - 2) if sector.ones == n // 2 else "0" + "01" * 5 + "0"


def assert_agrees(got: object, want: object, what: str, bits: bool = True) -> None:
    """Bits on one rank (when bits), else to rounding; and the same bits on every rank."""
    got_a, want_a = np.asarray(got), np.asarray(want)
    if COMM.Get_size() == 1 and bits:
        assert got_a.tobytes() == want_a.tobytes(), what
    else:
        scale = max(float(np.abs(want_a).max()), 1e-300)
        np.testing.assert_allclose(got_a, want_a, rtol=1e-12, atol=1e-12 * scale, err_msg=what)
    assert all(b == got_a.tobytes() for b in COMM.allgather(got_a.tobytes())), what


def assert_state_agrees(
    got: np.ndarray, want: np.ndarray, sector: spinflux.Sector, bits: bool = True
) -> None:
    """This rank's range against the whole sector state: bits on one rank, else to rounding."""
    want_local = mine(want, sector)
    if COMM.Get_size() == 1 and bits:
        assert got.tobytes() == want_local.tobytes()
    else:
        error = COMM.allreduce(float(np.abs(got - want_local).max(initial=0.0)), op=MPI.MAX)
        assert error <= 1e-12 * np.abs(want).max()


# -- the ranks' ranges and states --------------------------------------------------------


@pytest.mark.parametrize(("name", "sector", "H", "obs"), CASES, ids=IDS)
def test_ranges_tile_the_sector_in_rank_order(name, sector, H, obs) -> None:
    span = mpi.local_range(sector.num_qubits, sector=sector)
    spans = COMM.allgather((span.start, span.stop))
    assert spans[0][0] == 0 and spans[-1][1] == sector.dimension
    assert all(a[1] == b[0] for a, b in zip(spans, spans[1:]))
    assert all(b > a for a, b in spans)


@pytest.mark.parametrize(("name", "sector", "H", "obs"), CASES, ids=IDS)
def test_states_are_the_ranges_of_one_process_states(name, sector, H, obs) -> None:
    pattern = pattern_of(sector)
    whole = sector.product_state(pattern)
    chunk = mpi.product_state(pattern, sector=sector)
    assert chunk.tobytes() == mine(whole, sector).tobytes()
    assert mpi.gather(chunk, sector=sector, root=COMM.Get_size() - 1) is not None or (
        COMM.Get_rank() != COMM.Get_size() - 1
    )
    gathered = mpi.gather(chunk, sector=sector)
    if COMM.Get_rank() == 0:
        assert gathered is not None and gathered.tobytes() == whole.tobytes()
    else:
        assert gathered is None
    # The random state does not depend on the rank count (up to its norm's rounding).
    n = sector.num_qubits
    alone = mpi.random_state(n, 7, MPI.COMM_SELF, sector=sector)
    assert alone.shape == (sector.dimension,)
    assert np.isclose(np.linalg.norm(alone), 1.0, rtol=1e-14)
    np.testing.assert_allclose(
        mpi.random_state(n, 7, sector=sector), mine(alone, sector), rtol=1e-14, atol=0
    )


def test_gather_and_states_refuse_as_one_process() -> None:
    sector = spinflux.Sector(N, ones=N // 2)
    with pytest.raises(ValueError) as one:
        sector.product_state("0" * N)
    with pytest.raises(ValueError) as ranks:
        mpi.product_state("0" * N, sector=sector)
    assert str(ranks.value) == str(one.value)
    with pytest.raises(ValueError, match="is a sector of 12 qubits, not of n = 10"):
        mpi.local_range(10, sector=sector)
    with pytest.raises(TypeError, match=r"sector must be a spinflux\.Sector, not int"):
        mpi.random_state(N, 1, sector=3)
    # A chunk one amplitude short on the last rank: that rank names it, the others it.
    chunk = mpi.product_state(NEEL, sector=sector)
    last = COMM.Get_size() - 1
    if COMM.Get_rank() == last:
        chunk = chunk[:-1]
    with pytest.raises(ValueError if COMM.Get_rank() == last else RuntimeError) as err:
        mpi.gather(chunk, sector=sector)
    assert "psi_local has length" in str(err.value)


# -- evolve ------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["chebyshev", "krylov", "taylor"])
@pytest.mark.parametrize(("name", "sector", "H", "obs"), CASES, ids=IDS)
def test_evolve_agrees_with_one_process(name, sector, H, obs, method) -> None:
    psi = sector.product_state(pattern_of(sector))
    times = [0.0, 0.4, 1.1]
    options = dict(method=method, rtol=1e-10, threads=THREADS, observables={"o": obs, "H": H})
    want = spinflux.evolve(H, psi, times, sector=sector, **options)
    got = mpi.evolve(H, mine(psi, sector), times, sector=sector, **options)
    assert got.sector == sector
    assert_state_agrees(got.state, want.state, sector)
    assert_agrees(got.overlaps, want.overlaps, "overlaps")
    for key in ("o", "H"):
        assert_agrees(got[key], want[key], key)
    # A single time gives the state alone.
    final = mpi.evolve(H, mine(psi, sector), 0.4, sector=sector, method=method, threads=THREADS)
    assert final.shape == (len(mpi.local_range(sector.num_qubits, sector=sector)),)


def test_evolve_batch_agrees_with_one_process() -> None:
    sector = CASES[2][1]
    columns = [
        sector.product_state(pattern_of(sector)),
        mpi.random_state(16, 3, MPI.COMM_SELF, sector=sector),
    ]
    batch = np.stack(columns, axis=1)
    times = [0.3, 0.9]
    want = spinflux.evolve(RING, batch, times, sector=sector, observables={"zz": zz(16)})
    got = mpi.evolve(
        RING,
        np.stack([mine(c, sector) for c in columns], axis=1),
        times,
        sector=sector,
        observables={"zz": zz(16)},
        threads=THREADS,
    )
    for b in range(2):
        assert_state_agrees(got.state[:, b], want.state[:, b], sector)
    assert_agrees(got.overlaps, want.overlaps, "overlaps")
    assert_agrees(got["zz"], want["zz"], "zz")


def test_driven_evolve_agrees_with_one_process() -> None:
    sector = spinflux.Sector(N, ones=N // 2)
    drive = spinflux.TimeDependentHamiltonian([(CHAIN, 1.0), (FIELD, lambda t: np.sin(2 * t))])
    psi = sector.product_state(NEEL)
    times = [0.25, 0.5]
    options = dict(max_step=0.05, rtol=1e-10, observables={"m": MZ0}, progress=True)
    want = spinflux.evolve(drive, psi, times, sector=sector, threads=THREADS, **options)
    got = mpi.evolve(drive, mine(psi, sector), times, sector=sector, threads=THREADS, **options)
    assert_state_agrees(got.state, want.state, sector)
    assert_agrees(got["m"], want["m"], "m")


@pytest.mark.parametrize(
    ("what", "call"),
    [
        ("H", lambda s, psi: dict(hamiltonian=CHAIN + spinflux.Hamiltonian([("X" * N, 1.0)]))),
        (
            "observable",
            lambda s, psi: dict(observables={"x": spinflux.Hamiltonian([("X" * N, 1.0)])}),
        ),
        (
            "driven part",
            lambda s, psi: dict(
                hamiltonian=spinflux.TimeDependentHamiltonian(
                    [(CHAIN, 1.0), (spinflux.Hamiltonian([("X" + "I" * (N - 1), 1.0)]), np.cos)]
                ),
                max_step=0.1,
            ),
        ),
        ("zero psi", lambda s, psi: dict(psi=np.zeros_like(psi))),
        ("other sector", lambda s, psi: dict(sector=spinflux.Sector(N - 2, ones=5))),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_evolve_refuses_as_one_process(what, call) -> None:
    sector = spinflux.Sector(N, ones=N // 2)
    psi = sector.product_state(NEEL)
    args = dict(hamiltonian=CHAIN, psi=psi, sector=sector, observables=None)
    args.update(call(sector, psi))
    extra = {k: v for k, v in args.items() if k == "max_step"}
    with pytest.raises(ValueError) as one:
        spinflux.evolve(
            args["hamiltonian"],
            args["psi"],
            [0.5],
            sector=args["sector"],
            observables=args["observables"],
            **extra,
        )
    with pytest.raises(ValueError) as ranks:
        mpi.evolve(
            args["hamiltonian"],
            mine(args["psi"], sector),
            [0.5],
            sector=args["sector"],
            observables=args["observables"],
            **extra,
        )
    assert str(ranks.value) == str(one.value)


@pytest.mark.parametrize(("name", "sector", "H", "obs"), [CASES[0], CASES[2]], ids=[IDS[0], IDS[2]])
def test_entropies_agree_with_one_process(name, sector, H, obs) -> None:
    psi = sector.product_state(pattern_of(sector))
    cuts = {"half": range(sector.num_qubits // 2), "one": [3], "odd": [1, 4, 5, 9]}
    want = spinflux.evolve(H, psi, [0.0, 0.7], sector=sector, entropies=cuts, threads=THREADS)
    got = mpi.evolve(
        H, mine(psi, sector), [0.0, 0.7], sector=sector, entropies=cuts, threads=THREADS
    )
    for key in cuts:
        assert_agrees(got.entropies[key], want.entropies[key], key)
        # A basis state of the sector is a product state.
        assert got.entropies[key][0] == 0.0 or sector.symmetric


# -- imaginary time, thermal averages, spectra -------------------------------------------


@pytest.mark.parametrize(("name", "sector", "H", "obs"), [CASES[0], CASES[3]], ids=[IDS[0], IDS[3]])
def test_imaginary_time_and_spectra_agree_with_one_process(name, sector, H, obs) -> None:
    psi = mpi.random_state(sector.num_qubits, 5, MPI.COMM_SELF, sector=sector)
    taus = [0.0, 0.5, 2.0]
    want = spinflux.evolve_imaginary(H, psi, taus, observables={"o": obs}, sector=sector)
    got = mpi.evolve_imaginary(
        H, mine(psi, sector), taus, observables={"o": obs}, sector=sector, threads=THREADS
    )
    assert_state_agrees(got.state, want.state, sector, bits=False)
    assert_agrees(got.energies, want.energies, "energies", bits=False)
    assert_agrees(got.log_norms, want.log_norms, "log_norms", bits=False)
    assert_agrees(got["o"], want["o"], "o", bits=False)
    grid = np.linspace(-3.0, 3.0, 7)
    want_s = spinflux.spectral_function(H, psi, obs, grid, moments=64, sector=sector)
    got_s = mpi.spectral_function(
        H, mine(psi, sector), obs, grid, moments=64, sector=sector, threads=THREADS
    )
    assert_agrees(got_s.values, want_s.values, "spectrum", bits=False)


@pytest.mark.parametrize(("name", "sector", "H", "obs"), [CASES[1], CASES[2]], ids=[IDS[1], IDS[2]])
def test_thermal_and_density_of_states_agree_with_one_process(name, sector, H, obs) -> None:
    betas = [0.0, 0.5, 1.0]
    want = spinflux.thermal(H, betas, {"o": obs}, samples=3, seed=11, sector=sector)
    got = mpi.thermal(H, betas, {"o": obs}, samples=3, seed=11, sector=sector, threads=THREADS)
    assert_agrees(got.energy, want.energy, "energy", bits=False)
    assert_agrees(got.log_partition, want.log_partition, "log_partition", bits=False)
    assert_agrees(got["o"], want["o"], "o", bits=False)
    grid = np.linspace(-3.0, 3.0, 7)
    want_d = spinflux.density_of_states(H, grid, moments=32, samples=2, seed=3, sector=sector)
    got_d = mpi.density_of_states(
        H, grid, moments=32, samples=2, seed=3, sector=sector, threads=THREADS
    )
    assert_agrees(got_d.values, want_d.values, "dos", bits=False)


def test_thermal_refuses_an_observable_that_leaves_the_sector_as_one_process() -> None:
    sector = spinflux.Sector(N, ones=N // 2)
    x = spinflux.Hamiltonian([("X" + "I" * (N - 1), 1.0)])
    with pytest.raises(ValueError) as one:
        spinflux.thermal(CHAIN, [1.0], {"x": x}, samples=1, seed=1, sector=sector)
    with pytest.raises(ValueError) as ranks:
        mpi.thermal(CHAIN, [1.0], {"x": x}, samples=1, seed=1, sector=sector)
    assert str(ranks.value) == str(one.value)


# -- eigsh -------------------------------------------------------------------------------


@pytest.mark.parametrize(("name", "sector", "H", "obs"), CASES, ids=IDS)
@pytest.mark.parametrize("k", [1, 3])
def test_eigsh_agrees_with_scipy(name, sector, H, obs, k) -> None:
    ref = scipy.sparse.linalg.eigsh(H.as_linear_operator(sector=sector), k=k, which="SA")[0]
    values, vectors = mpi.eigsh(H, k, sector=sector, threads=THREADS)
    np.testing.assert_allclose(values, np.sort(ref), rtol=1e-11, atol=1e-11)
    assert all(v == values.tobytes() for v in COMM.allgather(values.tobytes()))
    # Eigenvectors: unit, and H v = lambda v to the same accuracy, over the whole sector.
    for j in range(k):
        whole = mpi.gather(np.ascontiguousarray(vectors[:, j]), sector=sector)
        if COMM.Get_rank() == 0:
            assert whole is not None
            residual = H.as_linear_operator(sector=sector) @ whole - values[j] * whole
            assert np.isclose(np.linalg.norm(whole), 1.0, rtol=1e-12)
            assert np.linalg.norm(residual) <= 1e-8 * max(1.0, abs(values[j]))


def test_eigsh_largest_and_full_space() -> None:
    sector = spinflux.Sector(N, ones=N // 2)
    top = mpi.eigsh(CHAIN, 2, sector=sector, which="LA", return_eigenvectors=False)
    dense = np.linalg.eigvalsh(CHAIN.as_linear_operator(sector=sector) @ np.eye(sector.dimension))
    np.testing.assert_allclose(top, dense[-2:], rtol=1e-11)
    n = 12  # at least 10 qubits on each of 4 ranks
    H = spinflux.xxz_chain(n, delta=0.3, periodic=True) + spinflux.Hamiltonian(
        [("X" + "I" * (n - 1), 0.4)]
    )
    low = mpi.eigsh(H, 1, return_eigenvectors=False)
    ref = scipy.sparse.linalg.eigsh(H.as_linear_operator(), k=1, which="SA", tol=1e-14)[0]
    np.testing.assert_allclose(low, ref, rtol=1e-11)


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        (dict(k=0), ValueError, "k must be at least 1 and at most 923"),
        (dict(k=1.0), TypeError, "k must be an int, not float"),
        (dict(which="LM"), ValueError, "which must be 'SA' or 'LA', got 'LM'"),
        (dict(ncv=1), ValueError, "ncv must be at least 2"),
        (dict(tol=-1.0), ValueError, "tol must be finite and at least 0"),
        (dict(maxiter=1, ncv=2, tol=1e-15), RuntimeError, "eigsh did not converge: 0 of 1"),
    ],
)
def test_eigsh_refusals(kwargs, error, match) -> None:
    sector = spinflux.Sector(N, ones=N // 2)
    with pytest.raises(error, match=match):
        mpi.eigsh(CHAIN, sector=sector, **kwargs)


def test_eigsh_refuses_a_non_hermitian_h_and_one_that_leaves_the_sector() -> None:
    sector = spinflux.Sector(N, ones=N // 2)
    with pytest.raises(ValueError, match="eigsh needs a Hermitian H"):
        mpi.eigsh(CHAIN + spinflux.Hamiltonian([("I" * N, 1j)]), sector=sector)
    x = CHAIN + spinflux.Hamiltonian([("X" + "I" * (N - 1), 1.0)])
    with pytest.raises(ValueError) as one:
        x.as_linear_operator(sector=sector)
    with pytest.raises(ValueError) as ranks:
        mpi.eigsh(x, sector=sector)
    assert str(ranks.value) == str(one.value)


def test_a_block_with_fewer_pieces_than_ranks_is_refused_on_every_rank() -> None:
    if COMM.Get_size() == 1:
        pytest.skip("one rank holds any block")
    small = CASES[4][1]  # 75 states: one tile of rows
    with pytest.raises(ValueError, match=f"over {COMM.Get_size()} ranks: its product cuts it"):
        mpi.evolve(RING12, small.product_state(pattern_of(small)), 0.1, sector=small)
    with pytest.raises(ValueError, match="cuts it into 1 chunk of rows, and each rank needs one"):
        mpi.local_range(N, sector=small)
