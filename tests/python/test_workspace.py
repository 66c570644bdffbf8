"""One workspace per evolve call: the steps of a grid, which reuse its vectors, the
arrays of earlier steps and each distinct step's plan, give the bits of fresh calls."""

import numpy as np
import pytest

import _spinflux
import spinflux
from spinflux._evolve import _PROPAGATORS

pmp = pytest.mark.parametrize
METHODS = ["chebyshev", "taylor", "krylov"]
# Repeated lengths, a zero step, a sign change and a long step in between.
TIMES = [0.0, 0.05, 0.1, 0.1, 0.6, 0.65, 0.3, 0.35]


def fresh_steps(core, psi, times, method, threads):
    """The states at the times, each step a call of the stand-alone propagator."""
    states, state, before = [], psi, 0.0
    for t in times:
        if t != before:
            state = _PROPAGATORS[method](core, state, t - before, 1e-9, threads)
        states.append(state)
        before = t
    return states


@pmp("method", METHODS)
@pmp("threads", [1, 4])
def test_grid_batch_and_correlation_have_the_bits_of_fresh_calls(method, threads):
    # n = 16: long enough for the parallel passes; three columns, so that a
    # column's steps cannot write into the final state of the one before.
    H = spinflux.xxz_chain(16, delta=0.4, periodic=True)
    core = H._core_hamiltonian()
    rng = np.random.default_rng(2)
    batch = rng.normal(size=(2**16, 3)) + 1j * rng.normal(size=(2**16, 3))
    z = spinflux.Hamiltonian([("Z" + "I" * 15, 1.0)])
    got = spinflux.evolve(
        H, batch, TIMES, method=method, rtol=1e-9, threads=threads, observables={"z": z}
    )
    for b in range(3):
        states = fresh_steps(core, batch[:, b], TIMES, method, threads)
        np.testing.assert_array_equal(got.state[:, b], states[-1])
        expected = [np.vdot(batch[:, b], s) / np.vdot(batch[:, b], batch[:, b]) for s in states]
        np.testing.assert_allclose(got.overlaps[:, b], expected, rtol=1e-12, atol=1e-14)
    # Two chains side by side: psi and z psi.
    psi = batch[:, 0]
    values = spinflux.correlation(H, psi, z, z, TIMES, method=method, rtol=1e-9, threads=threads)
    kicked = _spinflux._apply(z._core_hamiltonian(), psi, threads)
    left = fresh_steps(core, psi, TIMES, method, threads)
    right = fresh_steps(core, kicked, TIMES, method, threads)
    zcore = z._core_hamiltonian()
    expected = [np.vdot(a, _spinflux._apply(zcore, c, 1)) for a, c in zip(left, right)]
    np.testing.assert_allclose(values, np.array(expected) / np.vdot(psi, psi), rtol=1e-11)


@pmp("method", METHODS)
def test_the_same_workspace_across_thread_counts_and_lengths(method):
    H = spinflux.ising_chain(16, h=0.8, periodic=True)
    core = H._core_hamiltonian()
    psi = np.random.default_rng(4).normal(size=2**16) + 0j
    ws = _spinflux._Workspace(core, method)
    out = np.empty_like(psi)
    for theta, threads in [(0.05, 1), (0.5, 4), (0.05, 3), (-0.2, 1), (0.5, 2)]:
        expected = _PROPAGATORS[method](core, psi, theta, 1e-9, threads)
        ws._step_into(psi, out, theta, 1e-9, threads)
        np.testing.assert_array_equal(out, expected)
        np.testing.assert_array_equal(ws._step(psi, theta, 1e-9, threads), expected)


def test_step_into_refuses_what_would_corrupt_the_step():
    core = spinflux.ising_chain(6)._core_hamiltonian()
    ws = _spinflux._Workspace(core, "taylor")
    psi = np.ones(64, dtype=complex)
    with pytest.raises(ValueError, match="shares memory with psi"):
        ws._step_into(psi, psi, 0.1, 1e-8, 1)
    wide = np.ones(128, dtype=complex)
    with pytest.raises(ValueError, match="shares memory with psi"):
        ws._step_into(wide[:64], wide[32:96], 0.1, 1e-8, 1)
    with pytest.raises(ValueError, match="out has length 32, but psi has length 64"):
        ws._step_into(psi, np.empty(32, dtype=complex), 0.1, 1e-8, 1)
    frozen = np.empty(64, dtype=complex)
    frozen.flags.writeable = False
    with pytest.raises(TypeError):
        ws._step_into(psi, frozen, 0.1, 1e-8, 1)
    with pytest.raises(ValueError, match="unknown method 'exact'"):
        _spinflux._Workspace(core, "exact")


def test_the_workspace_keeps_its_operator_alive():
    import gc

    ws = _spinflux._Workspace(spinflux.ising_chain(6)._core_hamiltonian(), "chebyshev")
    gc.collect()
    psi = np.ones(64, dtype=complex)
    expected = _PROPAGATORS["chebyshev"](
        spinflux.ising_chain(6)._core_hamiltonian(), psi, 0.3, 1e-8, 1
    )
    np.testing.assert_array_equal(ws._step(psi, 0.3, 1e-8, 1), expected)
