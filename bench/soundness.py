"""Accuracy and cost of the propagators on small spaces, scaled Hamiltonians
and extreme amplitudes, against SciPy's dense expm. Prints one table.

    python bench/soundness.py [--skip-slow]
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np
import scipy.linalg

import _spinflux
import spinflux


def core(terms: list[tuple[str, complex]]) -> _spinflux._Hamiltonian:
    return _spinflux._Hamiltonian([_spinflux._PauliWord(c, s) for s, c in terms])


def dense(terms: list[tuple[str, complex]]) -> np.ndarray:
    return spinflux.Hamiltonian(terms).to_matrix()


def run(name, fn, ham, psi, theta, rtol, want, amp=1.0):
    start = time.perf_counter()
    try:
        got = fn(ham, psi, theta, rtol, 1)
    except Exception as err:
        return f"| {name} | raises {type(err).__name__}: {err} | |"
    took = time.perf_counter() - start
    # Scaled back to unit size first: the norms of 1e160-sized vectors
    # overflow, and 1/amp of a subnormal amp is not a double.
    _, e = math.frexp(amp)
    err = np.linalg.norm(unscaled(got, e) - unscaled(want, e)) / np.linalg.norm(unscaled(want, e))
    return f"| {name} | {took * 1e3:.3g} ms | error {err:.2g} |"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument(
        "--skip-slow", action="store_true", help="skip the 2-qubit theta=1000 Krylov case"
    )
    args = parser.parse_args()
    kry, tay = _spinflux._evolve_krylov, _spinflux._evolve_higham
    rows = ["| case | time | error (relative 2-norm) |", "|---|---|---|"]

    two = [("XI", 0.7), ("IZ", -0.4), ("ZX", 0.3), ("YY", 0.25)]
    h2, m2 = core(two), dense(two)
    psi2 = np.array([0.6, 0.0, 0.8j, 0.0])
    if not args.skip_slow:
        want = scipy.linalg.expm(-1j * 1000 * m2) @ psi2
        rows.append(
            run("krylov, 2 qubits, theta=1000, rtol=1e-12", kry, h2, psi2, 1000.0, 1e-12, want)
        )
    want = scipy.linalg.expm(2.5j * m2) @ psi2
    rows.append(run("krylov, 2 qubits, theta=-2.5, rtol=1e-12", kry, h2, psi2, -2.5, 1e-12, want))

    e0 = np.array([1.0, 0.0], dtype=complex)
    want = np.array([0.0, -1j])
    rows.append(
        run(
            "krylov, H=1e-14 X, theta=pi/2 1e14",
            kry,
            core([("X", 1e-14)]),
            e0,
            np.pi / 2 * 1e14,
            1e-10,
            want,
        )
    )
    rows.append(run("krylov, H=X, theta=pi/2", kry, core([("X", 1.0)]), e0, np.pi / 2, 1e-10, want))

    hx = core([("X", 1.0)])
    want = scipy.linalg.expm(-1j * 1000 * dense([("X", 1.0)])) @ e0
    for rtol in (1e-10, 1e-13):
        rows.append(run(f"taylor, H=X, theta=1000, rtol={rtol:g}", tay, hx, e0, 1000.0, rtol, want))

    # 7 qubits: the series paths (no dense path above 6 qubits).
    psi7 = np.random.default_rng(7).normal(size=128) + 0j
    psi7 /= np.linalg.norm(psi7)
    want = math.cos(1000.0) * psi7 - 1j * math.sin(1000.0) * psi7.reshape(2, -1)[::-1].ravel()
    x0 = core([("X" + "I" * 6, 1.0)])
    for rtol in (1e-10, 1e-13):
        rows.append(
            run(
                f"taylor, X on qubit 0 of 7, theta=1000, rtol={rtol:g}",
                tay,
                x0,
                psi7,
                1000.0,
                rtol,
                want,
            )
        )
    seven = [
        (s, c / 4.0)
        for s, c in (
            ("XIZIIYI", 1.0),
            ("IZZIIII", -0.8),
            ("IIIXXII", 0.6),
            ("ZIIIIIZ", 0.9),
            ("IYIIZII", 0.7),
        )
    ]
    want = scipy.linalg.expm(-2.7j * dense(seven)) @ psi7
    for s in (1e-14, 1.0, 1e14):
        scaled = core([(label, c * s) for label, c in seven])
        rows.append(
            run(
                f"krylov, 7 qubits, H*{s:g}, theta=2.7/{s:g}",
                kry,
                scaled,
                psi7,
                2.7 / s,
                1e-10,
                want,
            )
        )

    for amp in (1e300, 1e160, 1e-160, math.ldexp(1.0, -1054)):
        for name, fn in (("krylov", kry), ("taylor", tay)):
            rows.append(
                run(
                    f"{name}, psi={amp:.3g}|0>, H=X, theta=pi/2",
                    fn,
                    hx,
                    amp * e0,
                    np.pi / 2,
                    1e-10,
                    amp * want_half(),
                    amp,
                )
            )

    H = spinflux.Hamiltonian(two)
    psi = psi2
    calls = []

    def counting(*a):
        out = kry(*a)
        calls.append(1)
        return out

    from spinflux import _evolve

    saved = _evolve._PROPAGATORS["krylov"]
    _evolve._PROPAGATORS["krylov"] = counting
    try:
        spinflux.evolve(H, psi, [0.5, 1e300])
        outcome = "no error"
    except Exception as err:
        outcome = f"{type(err).__name__}"
    finally:
        _evolve._PROPAGATORS["krylov"] = saved
    rows.append(f"| evolve(H, psi, [0.5, 1e300]) | {outcome} | steps run: {len(calls)} |")
    print("\n".join(rows))


def unscaled(v: np.ndarray, e: int) -> np.ndarray:
    """v * 2^-e, exactly."""
    return np.ldexp(v.real, -e) + 1j * np.ldexp(v.imag, -e)


def want_half() -> np.ndarray:
    return np.array([0.0, -1j])


if __name__ == "__main__":
    main()
