"""Imaginary time and thermal averages at the edges of floating point: parts of the state
that decay far below its norm, unnormalised results near the largest float, and
tolerances below the rounding floor, against dense references."""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse
import scipy.sparse.linalg

import _spinflux as sf
import spinflux
import spinflux._cli as cli

from dense_oracle import sparse

pmp = pytest.mark.parametrize
U = 2.0**-53


def padded(hamiltonian: spinflux.Hamiltonian, left: int, right: int) -> list[tuple[str, complex]]:
    return [("I" * left + label + "I" * right, c) for label, c in hamiltonian.terms]


# -- parts far below the norm ----------------------------------------------------------------

# An XXZ chain on the first 6 qubits beside fields on the other 9: 2**15 amplitudes, so
# every pass runs on a team. Each Z-field pattern and each sector of the chain decays at its
# own rate, most of them past the smallest normal float of the unit-norm state by tau = 60.
CHAIN, FIELDS = 6, 9
STRENGTHS = 2.0 + 0.25 * np.arange(FIELDS)


def chain_beside_fields() -> spinflux.Hamiltonian:
    chain = spinflux.xxz_chain(CHAIN, delta=0.5)
    return spinflux.Hamiltonian(
        padded(chain, 0, FIELDS)
        + [("I" * (CHAIN + i) + "Z" + "I" * (FIELDS - 1 - i), h) for i, h in enumerate(STRENGTHS)]
    )


def chain_beside_fields_exact(psi: np.ndarray, tau: float) -> tuple[np.ndarray, float]:
    """exp(-tau H) psi normalised and ln(|exp(-tau H) psi| / |psi|): the chain's block by a
    dense eigensystem, the fields as the diagonal they are."""
    w, v = np.linalg.eigh(spinflux.xxz_chain(CHAIN, delta=0.5).to_matrix())
    bits = (np.arange(2**FIELDS)[:, None] >> np.arange(FIELDS - 1, -1, -1)) & 1
    d = (1 - 2 * bits) @ STRENGTHS
    chain = v @ np.diag(np.exp(-tau * (w - w[0]))) @ v.conj().T
    shifted = ((chain @ psi.reshape(2**CHAIN, 2**FIELDS)) * np.exp(-tau * (d - d.min()))).ravel()
    norm = np.linalg.norm(shifted)
    return shifted / norm, math.log(norm / np.linalg.norm(psi)) - tau * (w[0] + d.min())


def subnormal_parts(x: np.ndarray) -> int:
    parts = np.concatenate([x.real, x.imag])
    return int(((parts != 0) & (np.abs(parts) < np.finfo(float).tiny)).sum())


def test_parts_far_below_the_norm_end_as_zeros_with_the_same_bits() -> None:
    H = chain_beside_fields()
    rng = np.random.default_rng(5)
    psi = rng.normal(size=2**15) + 1j * rng.normal(size=2**15)
    tau = 60.0
    want, log_norm = chain_beside_fields_exact(psi, tau)
    assert subnormal_parts(want) > 0  # the exact state holds them
    runs = [spinflux.evolve_imaginary(H, psi, tau, threads=t) for t in (1, 2, 3)]
    got = runs[0].state
    assert subnormal_parts(got) == 0
    assert np.count_nonzero(got == 0) > 0
    # One step: its error at most rtol relative to its result, plus rounding.
    assert np.linalg.norm(got - want) <= 1e-8
    assert runs[0].log_norms[0] == pytest.approx(log_norm, abs=1e-8)
    for run in runs[1:]:
        assert np.array_equal(run.state, got)
        assert np.array_equal(run.log_norms, runs[0].log_norms)
        assert run.products == runs[0].products


# -- unnormalised results -------------------------------------------------------------------


@pmp(
    "terms, scale, taus",
    [
        # |psi| e^1001 at tau = 1.
        ([("ZII", 1.0), ("III", -1000.0)], 1.0, 1.0),
        # A state near the largest float that a later tau makes grow.
        ([("XXI", 0.5), ("ZIZ", 0.25), ("III", -1.0)], 1e300, [0.5, 200.0]),
        # The identity's coefficient alone.
        ([("III", -800.0)], 1.0, 1.0),
    ],
)
def test_unnormalised_result_that_could_overflow_is_refused_before_any_work(
    no_work: None, terms: list[tuple[str, float]], scale: float, taus: Any
) -> None:
    H = spinflux.Hamiltonian(terms)
    last = float(np.atleast_1d(taus)[-1])
    want = re.escape(f"normalize=False cannot return exp(-tau H) psi at tau = {last!r}")
    with pytest.raises(ValueError, match=want + r".*exp\(709\.783\).*log_norms"):
        spinflux.evolve_imaginary(H, scale * np.ones(8), taus, normalize=False)


@pmp(
    "terms, scale",
    [
        # |psi| is 2e-300 and e^1001 no float, their product 1e135 is.
        ([("ZII", 1.0), ("XXI", 0.5), ("III", -1000.0)], 1e-300),
        # |psi| = 2e308 is no float, the result 1e304 is.
        ([("ZII", 1.0), ("XXI", 0.5), ("III", 10.0)], 1e308),
        # |psi| e^-1001: only a part of each amplitude's bits left, all of them right.
        ([("ZII", 1.0), ("XXI", 0.5), ("III", 1000.0)], 1e130),
    ],
)
def test_unnormalised_result_is_right_wherever_it_is_a_float(
    terms: list[tuple[str, float]], scale: float
) -> None:
    H = spinflux.Hamiltonian(terms)
    psi = np.linspace(0.5, 1.0, 8) + 0j
    got = spinflux.evolve_imaginary(H, scale * psi, 1.0, rtol=1e-10, normalize=False).state
    matrix = H.to_matrix()
    shift = np.linalg.eigvalsh(matrix)[0]
    unit = sl.expm(-(matrix - shift * np.eye(8))) @ psi
    factor = math.exp(math.log(scale) - shift)
    assert np.isfinite(got).all()
    assert np.linalg.norm(got / factor - unit) <= 1e-9 * np.linalg.norm(unit)


# -- rtol below the rounding floor ----------------------------------------------------------

# Keeps the number of ones: every entry point takes it, with a sector too.
HOPPING = spinflux.Hamiltonian(
    [
        ("XXI", 0.5),
        ("YYI", 0.5),
        ("IXX", 0.7),
        ("IYY", 0.7),
        ("ZZI", 0.3),
        ("ZII", 0.2),
        ("III", 0.4),
    ]
)
ONE = spinflux.Sector(3, ones=1)
PSI = np.linspace(1.0, 2.0, 8) + 0.5j
# Each entry point with the step it makes first (a length in t, tau or beta / 2), its name
# in the message, and where that step ends.
ENTRY_POINTS: dict[str, tuple[Callable[[float], object], float, str, float]] = {
    "evolve auto": (lambda r: spinflux.evolve(HOPPING, PSI, 2.0, rtol=r), 2.0, "t", 2.0),
    "evolve krylov in a sector": (
        lambda r: spinflux.evolve(
            HOPPING, PSI[ONE.states], 2.0, sector=ONE, method="krylov", rtol=r
        ),
        2.0,
        "t",
        2.0,
    ),
    "evolve_imaginary": (
        lambda r: spinflux.evolve_imaginary(HOPPING, PSI, [2.0, 3.0], rtol=r),
        2.0,
        "tau",
        2.0,
    ),
    "evolve_imaginary in a sector": (
        lambda r: spinflux.evolve_imaginary(HOPPING, PSI[ONE.states], 2.0, sector=ONE, rtol=r),
        2.0,
        "tau",
        2.0,
    ),
    "thermal": (
        lambda r: spinflux.thermal(HOPPING, [4.0], samples=2, seed=0, rtol=r),
        2.0,
        "beta",
        4.0,
    ),
    "thermal in a sector": (
        lambda r: spinflux.thermal(HOPPING, 4.0, samples=2, seed=0, sector=ONE, rtol=r),
        2.0,
        "beta",
        4.0,
    ),
}


@pmp("entry", list(ENTRY_POINTS))
@pmp("rtol", [1e-15, 1e-30, 5e-324])
def test_rtol_below_the_rounding_floor_is_refused_by_every_propagator(
    no_work: None, entry: str, rtol: float
) -> None:
    call, step, name, end = ENTRY_POINTS[entry]
    floor = 4 * math.e * U * max(1.0, step * HOPPING.norm_bound)
    want = re.escape(
        f"cannot step from {name} = 0.0 to {name} = {end!r}: rtol={rtol!r} is below the "
        f"rounding floor {floor:.3g} of this step, about 1.2e-15 * max(1, |dt| * sum|coeff|): "
        "no propagator can promise less"
    )
    with pytest.raises(ValueError, match=f"{want}$"):
        call(rtol)


@pmp("command", ["quench", "thermal"])
def test_command_line_refuses_an_rtol_below_the_rounding_floor(
    no_work: None, command: str, capsys: pytest.CaptureFixture[str]
) -> None:
    times = ["--times", "0:2:2"] if command == "quench" else ["--betas", "0:4:2"]
    with pytest.raises(SystemExit) as stop:
        cli.main([command, "--n", "4", *times, "--rtol", "1e-30", "--threads", "1"])
    assert stop.value.code == 2
    assert "rtol=1e-30 is below the rounding floor" in capsys.readouterr().err


def test_imaginary_rtol_at_the_rounding_floor_is_met() -> None:
    H = spinflux.Hamiltonian([*padded(HOPPING, 0, 2), ("IIIXX", 0.6), ("IIZZI", -0.9)])
    psi = np.random.default_rng(2).normal(size=32) + 0j
    floor = sf._imaginary_plan(H._core_hamiltonian(), 2.0, 1e-8)["rtol_floor"]
    assert floor == 4 * math.e * U * 2.0 * H.norm_bound
    got = spinflux.evolve_imaginary(H, psi, 2.0, rtol=floor)
    matrix = H.to_matrix()
    exact = sl.expm(-2.0 * matrix) @ psi
    assert np.linalg.norm(got.state - exact / np.linalg.norm(exact)) <= floor
    assert got.log_norms[0] == pytest.approx(
        math.log(np.linalg.norm(exact) / np.linalg.norm(psi)), abs=floor
    )


def test_core_plans_an_imaginary_rtol_below_the_floor_as_the_floor() -> None:
    core = HOPPING._core_hamiltonian()
    plan = sf._imaginary_plan(core, 2.0, 1e-30)
    assert plan["rtol"] == plan["rtol_floor"] == 4 * math.e * U * 2.0 * HOPPING.norm_bound
    assert sf._imaginary_plan(core, 2.0, 1e-6)["rtol"] == 1e-6
    at_floor = sf._evolve_imaginary(core, PSI, 2.0, plan["rtol_floor"], math.inf, 1)
    below = sf._evolve_imaginary(core, PSI, 2.0, 1e-30, math.inf, 1)
    assert np.array_equal(at_floor[0], below[0]) and at_floor[1:] == below[1:]


# -- a space whose length is no multiple of the product's tiles --------------------------------

# 2700 states: the product hands out three tiles, the last one short. Imaginary time and the
# moments sum their tiles' parts, so the last tile's part must be counted (and written where
# there is room for it).
RING = 18


@pytest.fixture(scope="module")
def ring_block() -> tuple[spinflux.Hamiltonian, spinflux.Sector, Any, np.ndarray]:
    hamiltonian = spinflux.xxz_chain(RING, delta=0.5, periodic=True)
    block = spinflux.Sector(RING, ones=RING // 2, momentum=1)
    assert block.dimension % 1024 != 0 and block.dimension > 1024
    full = sparse(hamiltonian.terms).tocsc()
    rng = np.random.default_rng(7)
    psi = rng.standard_normal(block.dimension) + 1j * rng.standard_normal(block.dimension)
    return hamiltonian, block, full, psi / np.linalg.norm(psi)


def test_imaginary_time_in_a_block_of_short_last_tile_against_the_full_space(
    ring_block: tuple[spinflux.Hamiltonian, spinflux.Sector, Any, np.ndarray],
) -> None:
    hamiltonian, block, full, psi = ring_block
    result = spinflux.evolve_imaginary(
        hamiltonian, psi, [1.5], normalize=False, threads=2, sector=block
    )
    exact = scipy.sparse.linalg.expm_multiply(-1.5 * full, block.embed(psi))
    assert np.linalg.norm(block.embed(result.state) - exact) <= 1e-7 * np.linalg.norm(exact)
    assert result.log_norms[0] == pytest.approx(math.log(np.linalg.norm(exact)), abs=1e-8)


def test_moments_in_a_block_of_short_last_tile_against_the_full_space(
    ring_block: tuple[spinflux.Hamiltonian, spinflux.Sector, Any, np.ndarray],
) -> None:
    hamiltonian, block, full, psi = ring_block
    spectrum = spinflux.spectral_function(
        hamiltonian, psi, hamiltonian, [0.0], moments=24, sector=block, threads=2
    )
    v = block.embed(psi)
    energy = np.vdot(v, full @ v).real
    v0 = full @ v
    x = (full - (energy + spectrum.center) * scipy.sparse.identity(full.shape[0])) / (
        spectrum.half_width
    )
    previous, current = v0, x @ v0
    exact = [np.vdot(v0, previous).real, np.vdot(v0, current).real]
    for _ in range(len(spectrum.moments) - 2):
        previous, current = current, 2.0 * (x @ current) - previous
        exact.append(np.vdot(v0, current).real)
    assert np.allclose(spectrum.moments, exact, rtol=0, atol=1e-10 * exact[0])
