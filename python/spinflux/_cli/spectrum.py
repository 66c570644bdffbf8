"""``python -m spinflux spectrum``: S(q, omega) of a chain's ground state by the kernel
polynomial method."""

from __future__ import annotations

import argparse
import math
import re
import warnings
from dataclasses import replace
from typing import TextIO

import numpy as np
from threadpoolctl import threadpool_limits

from spinflux._cli.common import (
    chebyshev_model,
    check_settings,
    model_line,
    parse_times,
    save_figure,
)
from spinflux._cli.output import Rows, add_chain_command
from spinflux._hamiltonian import Hamiltonian
from spinflux._kpm import spectral_function
from spinflux._results import Spectrum
from spinflux._thermal import check_count

# [number][*]pi[/number]
_Q = re.compile(
    r"^\s*(?P<num>[-+]?(?:\d+(?:\.\d*)?|\.\d+)?)\s*\*?\s*pi\s*(?:/\s*(?P<den>\d+(?:\.\d*)?))?\s*$"
)


def parse_q(text: str) -> float:
    """A wave number: a number, or ``pi``, ``pi/2``, ``2pi/3``, ``0.5*pi`` and the like."""
    match = _Q.match(text)
    try:
        if match is None:
            return float(text)
        num = match["num"]
        factor = float(num) if num not in ("", "+", "-") else (-1.0 if num == "-" else 1.0)
        return factor * math.pi / (float(match["den"]) if match["den"] else 1.0)
    except (ValueError, ZeroDivisionError):
        raise argparse.ArgumentTypeError(
            f"cannot read q {text!r}: use a number or k*pi/m"
        ) from None


def site_operator(n: int, letter: str, q: float) -> Hamiltonian:
    """S^a_q = n^(-1/2) sum_j e^{-i q j} sigma^a_j / 2."""
    terms = []
    for j in range(n):
        phase = complex(np.exp(-1j * q * j)) / (2 * math.sqrt(n))
        terms.append(("I" * j + letter + "I" * (n - 1 - j), phase))
    return Hamiltonian(terms).simplify(atol=1e-15 / math.sqrt(n))


# Fewer moments broaden each peak to more than about a twentieth of the band's half width.
SENSIBLE_MOMENTS = 64

# The share of the weight the default grid may leave out on either side.
_TAIL = 1e-4


def peak_width(result: Spectrum) -> float:
    """How far the Jackson kernel broadens a delta peak: about pi * half_width / moments."""
    return math.pi * result.half_width / len(result.moments)


def around_the_weight(result: Spectrum) -> Spectrum:
    """The frequencies, in increasing order, from a few peak widths below the first
    of S's weight to a few above its last (all but a share _TAIL on either side); all of
    them when S has no weight."""
    order = np.argsort(result.omegas)
    omegas, values = result.omegas[order], result.values[order]
    # The weight up to each point, by the trapezoid rule.
    pieces = np.diff(omegas) * (values[1:] + values[:-1]) / 2
    cumulative = np.concatenate([[0.0], np.cumsum(pieces)])
    total = cumulative[-1]
    keep = np.ones(len(omegas), dtype=bool)
    if total > 0:
        margin = 3 * peak_width(result)
        low = omegas[np.searchsorted(cumulative, _TAIL * total)] - margin
        high = omegas[np.searchsorted(cumulative, (1 - _TAIL) * total)] + margin
        keep = (omegas >= low) & (omegas <= high)
    return replace(result, omegas=omegas[keep], values=values[keep])


def run_spectrum(args: argparse.Namespace, out: TextIO) -> int:
    check_settings(args)
    try:
        from scipy.sparse.linalg import eigsh
    except ImportError:
        raise ImportError(
            "spectrum needs SciPy for the ground state: pip install 'spinflux[spectrum]' "
            "(or pip install scipy)"
        ) from None
    hamiltonian = chebyshev_model(args)

    check_count(args.moments, "moments")  # before the ground state is sought

    letter = args.op[1].upper()
    op = site_operator(args.n, letter, args.q)
    # One BLAS thread: ARPACK's small dense steps are slower with a pool that
    # spins on the cores the products need.
    with threadpool_limits(limits=1, user_api="blas"):
        energies, vectors = eigsh(
            hamiltonian.as_linear_operator(threads=args.threads), k=1, which="SA", tol=1e-12
        )
    ground = vectors[:, 0]
    if args.omegas is None:
        # Two Chebyshev points of the interval per peak width, then the frequencies that
        # hold the weight: one set of moments for both.
        result = around_the_weight(
            spectral_function(
                hamiltonian,
                ground,
                op,
                2 * args.moments,
                moments=args.moments,
                threads=args.threads,
                progress=args.progress,
            )
        )
    else:
        result = spectral_function(
            hamiltonian,
            ground,
            op,
            args.omegas,
            moments=args.moments,
            threads=args.threads,
            progress=args.progress,
        )
    width = peak_width(result)
    if args.moments < SENSIBLE_MOMENTS:
        warnings.warn(
            f"--moments {args.moments}: each peak is broadened to about {width:.3g} of a band "
            f"{2 * result.half_width:.3g} wide; S(q, omega) shows its peaks from about "
            f"{SENSIBLE_MOMENTS} moments",
            stacklevel=1,
        )
    header = [
        model_line(args),
        f"S(q, omega) = <0| S^{letter.lower()}_-q delta(omega - (H - E0)) "
        f"S^{letter.lower()}_q |0>, S^{letter.lower()}_q = n^-1/2 sum_j e^(-iqj) "
        f"{letter}_j / 2, q = {args.q:.6g}",
        f"ground state |0> by eigsh, E0 = {energies[0]:.10f}",
        f"kernel polynomial method: {args.moments} moments, Jackson kernel "
        f"(peak width about {width:.3g})",
        f"sum rule: integral S domega = <S_-q S_q> = {result.moments[0]:.10f}",
    ]
    rows = Rows(args.format, out, widths=(12, 16), decimals=(6, 10))
    write_spectrum(result, header, rows)
    rows.finish()
    if args.plot:
        plot_spectrum(result, header[0], f"S(q={args.q:.4g}, ω) (1/J)", args.plot)
        rows.note(f"plot written to {args.plot}")
    return 0


def write_spectrum(result: Spectrum, header: list[str], rows: Rows) -> None:
    rows.header(header)
    rows.names(["omega", "S(q,omega)"])
    for omega, value in zip(result.omegas, result.values):
        rows.row([omega, value])


def plot_spectrum(result: Spectrum, title: str, label: str, path: str) -> None:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(7, 3.5), layout="constrained")
    ax = fig.subplots()
    ax.plot(result.omegas, result.values)
    ax.set_xlabel("ω (J)")
    ax.set_ylabel(label)
    save_figure(fig, title, path)


def add_command(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    s = add_chain_command(
        commands,
        "spectrum",
        "xxz",
        help="dynamical structure factor S(q, omega) of a spin chain's ground state",
        description="The dynamical structure factor S(q, omega) of the ground state (from "
        "SciPy's eigsh) by the kernel polynomial method.",
    )
    s.add_argument("--op", choices=["Sx", "Sy", "Sz"], default="Sz", help="spin component")
    s.add_argument("--q", type=parse_q, default=math.pi, help="wave number (default pi)")
    s.add_argument(
        "--moments",
        type=int,
        default=512,
        help=f"Chebyshev moments (default 512; a warning below {SENSIBLE_MOMENTS})",
    )
    s.add_argument(
        "--omegas",
        type=parse_times,
        default=None,
        help="start:stop:count or a comma list (default: where S has its weight, two points "
        "per peak width)",
    )
    s.add_argument("--progress", action="store_true", help="progress bar (needs tqdm)")
    s.set_defaults(run=run_spectrum)
