"""Model Hamiltonians: spin chains, and models on any lattice or graph."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Literal

import numpy as np

from spinflux._checks import check_num_qubits, check_real
from spinflux._hamiltonian import Hamiltonian
from spinflux._lattice import Lattice

__all__ = [
    "heisenberg",
    "ising_chain",
    "j1j2",
    "random_field",
    "tfim",
    "xxz",
    "xxz_chain",
    "xy",
]

Convention = Literal["pauli", "spin"]


def _bonds(n: int, periodic: bool) -> list[tuple[int, int]]:
    bonds = [(i, i + 1) for i in range(n - 1)]
    # Two sites would get their single bond twice.
    if periodic and n > 2:
        bonds.append((n - 1, 0))
    return bonds


def _label(n: int, letters: dict[int, str]) -> str:
    return "".join(letters.get(k, "I") for k in range(n))


def ising_chain(n: int, *, j: float = 1.0, h: float = 1.0, periodic: bool = False) -> Hamiltonian:
    """The transverse-field Ising chain H = -j sum_i Z_i Z_{i+1} - h sum_i X_i on n qubits.

    Parameters
    ----------
    n : int
        The number of qubits, 1 to 62.
    j : float, default 1.0
        The coupling of neighbouring Z's (ferromagnetic for j > 0).
    h : float, default 1.0
        The transverse field; the periodic chain is critical at h = j.
    periodic : bool, default False
        Include the bond between the last and the first qubit (for n > 2).

    Returns
    -------
    Hamiltonian
        The bond terms in order, then the field terms.

    Raises
    ------
    TypeError
        ``n`` is not an int, or ``j`` or ``h`` not a real number.
    ValueError
        ``n`` is out of range, or ``j`` or ``h`` not finite.

    Examples
    --------
    >>> import spinflux
    >>> print(spinflux.ising_chain(3, j=1.0, h=0.5))
    -1.0*ZZI - 1.0*IZZ - 0.5*XII - 0.5*IXI - 0.5*IIX
    """
    n = check_num_qubits(n)
    j, h = check_real(j, "j"), check_real(h, "h")
    terms = [(_label(n, {a: "Z", b: "Z"}), -j) for a, b in _bonds(n, periodic)]
    terms += [(_label(n, {i: "X"}), -h) for i in range(n)]
    return Hamiltonian(terms)


def xxz_chain(n: int, *, j: float = 1.0, delta: float = 1.0, periodic: bool = False) -> Hamiltonian:
    """The XXZ chain H = j sum_i (X_i X_{i+1} + Y_i Y_{i+1} + delta Z_i Z_{i+1}) on n qubits.

    Parameters
    ----------
    n : int
        The number of qubits, 2 to 62.
    j : float, default 1.0
        The exchange coupling (antiferromagnetic for j > 0).
    delta : float, default 1.0
        The anisotropy; ``delta=1`` is the Heisenberg chain.
    periodic : bool, default False
        Include the bond between the last and the first qubit (for n > 2).

    Returns
    -------
    Hamiltonian
        Per bond, in order, its XX, YY and ZZ terms.

    Raises
    ------
    TypeError
        ``n`` is not an int, or ``j`` or ``delta`` not a real number.
    ValueError
        ``n`` is out of range, or ``j`` or ``delta`` not finite.

    Examples
    --------
    >>> import spinflux
    >>> print(spinflux.xxz_chain(2, delta=0.5))
    1.0*XX + 1.0*YY + 0.5*ZZ
    """
    n = check_num_qubits(n)
    if n < 2:
        raise ValueError(f"an XXZ chain needs at least 2 qubits, got {n}")
    j, delta = check_real(j, "j"), check_real(delta, "delta")
    terms = []
    for a, b in _bonds(n, periodic):
        terms += [
            (_label(n, {a: "X", b: "X"}), j),
            (_label(n, {a: "Y", b: "Y"}), j),
            (_label(n, {a: "Z", b: "Z"}), j * delta),
        ]
    return Hamiltonian(terms)


# -- models on lattices ---------------------------------------------------------------

# (bond factor, site factor): S = sigma / 2 puts 1/4 on a product of two, 1/2 on one.
_CONVENTIONS = {"pauli": (1.0, 1.0), "spin": (0.25, 0.5)}


def _factors(convention: object) -> tuple[float, float]:
    factors = _CONVENTIONS.get(convention) if isinstance(convention, str) else None
    if factors is None:
        raise ValueError(f"convention must be 'pauli' or 'spin', not {convention!r}")
    return factors


def _sites(lattice: object) -> int:
    if not isinstance(lattice, Lattice):
        raise TypeError(
            f"a model needs a Lattice (spinflux.chain, square, graph, ...), "
            f"not {type(lattice).__name__}"
        )
    return check_num_qubits(lattice.num_sites)


def _bond_terms(
    n: int, bonds: Sequence[tuple[int, int]], couplings: Sequence[tuple[str, float]]
) -> list[tuple[str, float]]:
    """Per bond, in order, one term per (letter, coefficient) on both its sites."""
    return [(_label(n, {a: letter, b: letter}), c) for a, b in bonds for letter, c in couplings]


def _nearest(lattice: Lattice, order: int = 1) -> tuple[tuple[int, int], ...]:
    bonds = lattice.bonds(order)
    if not bonds:
        raise ValueError(f"the lattice {lattice.name} has no bonds of order {order}")
    return bonds


def xxz(
    lattice: Lattice, *, j: float = 1.0, delta: float = 1.0, convention: Convention = "pauli"
) -> Hamiltonian:
    """The XXZ model H = j sum_<ab> (X_a X_b + Y_a Y_b + delta Z_a Z_b) on a lattice's bonds.

    In the Pauli convention (the default) X, Y, Z are the Pauli matrices; with
    ``convention="spin"`` they are the spin-1/2 operators S = sigma / 2, so
    every coefficient is a quarter of the Pauli one. On ``chain(n)`` (open,
    or periodic with n > 2) this is :func:`xxz_chain`, term for term.

    Parameters
    ----------
    lattice : Lattice
        The sites (qubit k is site k) and their nearest-neighbour bonds.
    j : float, default 1.0
        The exchange coupling (antiferromagnetic for j > 0).
    delta : float, default 1.0
        The anisotropy; 1 is the Heisenberg model.
    convention : {"pauli", "spin"}, default "pauli"
        Pauli matrices or spin-1/2 operators.

    Returns
    -------
    Hamiltonian
        Per bond, in the lattice's order, its XX, YY and ZZ terms.

    Raises
    ------
    TypeError
        ``lattice`` is not a :class:`Lattice`, or a coupling not a real number.
    ValueError
        A coupling is not finite, the convention unknown, the lattice without
        bonds or of more than 62 sites.

    Examples
    --------
    >>> import spinflux
    >>> print(spinflux.xxz(spinflux.chain(2), delta=0.5, convention="spin"))
    0.25*XX + 0.25*YY + 0.125*ZZ
    """
    n = _sites(lattice)
    j, delta = check_real(j, "j"), check_real(delta, "delta")
    bond, _ = _factors(convention)
    couplings = [("X", j * bond), ("Y", j * bond), ("Z", j * delta * bond)]
    return Hamiltonian(_bond_terms(n, _nearest(lattice), couplings))


def heisenberg(
    lattice: Lattice, *, j: float = 1.0, convention: Convention = "pauli"
) -> Hamiltonian:
    """The Heisenberg model H = j sum_<ab> (X_a X_b + Y_a Y_b + Z_a Z_b) on a lattice's bonds.

    Pauli matrices by default; ``convention="spin"`` gives
    j sum_<ab> S_a . S_b with S = sigma / 2 (a quarter of the Pauli form).

    Parameters
    ----------
    lattice : Lattice
        The sites and their nearest-neighbour bonds.
    j : float, default 1.0
        The exchange coupling (antiferromagnetic for j > 0).
    convention : {"pauli", "spin"}, default "pauli"
        Pauli matrices or spin-1/2 operators.

    Returns
    -------
    Hamiltonian
        Per bond, its XX, YY and ZZ terms.

    Raises
    ------
    TypeError, ValueError
        As for :func:`xxz`.

    Examples
    --------
    >>> import spinflux
    >>> H = spinflux.heisenberg(spinflux.square(2, 2), convention="spin")
    >>> len(H), H.terms[0]
    (12, ('XXII', (0.25+0j)))
    """
    return xxz(lattice, j=j, delta=1.0, convention=convention)


def xy(lattice: Lattice, *, j: float = 1.0, convention: Convention = "pauli") -> Hamiltonian:
    """The XY model H = j sum_<ab> (X_a X_b + Y_a Y_b) on a lattice's bonds.

    Pauli matrices by default; ``convention="spin"`` uses S = sigma / 2.

    Parameters
    ----------
    lattice : Lattice
        The sites and their nearest-neighbour bonds.
    j : float, default 1.0
        The coupling.
    convention : {"pauli", "spin"}, default "pauli"
        Pauli matrices or spin-1/2 operators.

    Returns
    -------
    Hamiltonian
        Per bond, its XX and YY terms.

    Raises
    ------
    TypeError, ValueError
        As for :func:`xxz`.
    """
    n = _sites(lattice)
    j = check_real(j, "j")
    bond, _ = _factors(convention)
    return Hamiltonian(_bond_terms(n, _nearest(lattice), [("X", j * bond), ("Y", j * bond)]))


def tfim(
    lattice: Lattice, *, j: float = 1.0, h: float = 1.0, convention: Convention = "pauli"
) -> Hamiltonian:
    """The transverse-field Ising model H = -j sum_<ab> Z_a Z_b - h sum_a X_a on a lattice.

    Pauli matrices by default; ``convention="spin"`` gives
    -j sum S^z_a S^z_b - h sum S^x_a with S = sigma / 2. On ``chain(n)`` (open,
    or periodic with n > 2) this is :func:`ising_chain`, term for term.

    Parameters
    ----------
    lattice : Lattice
        The sites and their nearest-neighbour bonds.
    j : float, default 1.0
        The coupling of neighbouring Z's (ferromagnetic for j > 0).
    h : float, default 1.0
        The transverse field.
    convention : {"pauli", "spin"}, default "pauli"
        Pauli matrices or spin-1/2 operators.

    Returns
    -------
    Hamiltonian
        The bond terms in the lattice's order, then the field on each site.

    Raises
    ------
    TypeError, ValueError
        As for :func:`xxz` (a lattice without bonds is allowed: only the field).

    Examples
    --------
    >>> import spinflux
    >>> H = spinflux.tfim(spinflux.square(4, 4, periodic=True), h=3.04)
    >>> len(H), H.num_qubits
    (48, 16)
    """
    n = _sites(lattice)
    j, h = check_real(j, "j"), check_real(h, "h")
    bond, site = _factors(convention)
    terms = _bond_terms(n, lattice.bonds(), [("Z", -j * bond)])
    terms += [(_label(n, {a: "X"}), -h * site) for a in range(n)]
    return Hamiltonian(terms)


def j1j2(
    lattice: Lattice, *, j1: float = 1.0, j2: float = 0.5, convention: Convention = "pauli"
) -> Hamiltonian:
    """The J1-J2 Heisenberg model H = j1 sum_<ab> P_ab + j2 sum_<<ab>> P_ab.

    P_ab = X_a X_b + Y_a Y_b + Z_a Z_b over the nearest bonds
    (``lattice.bonds(1)``) and the next-nearest (``lattice.bonds(2)``); with
    ``convention="spin"``, S_a . S_b = P_ab / 4 instead.

    Parameters
    ----------
    lattice : Lattice
        The sites and their bonds of orders 1 and 2 (a :func:`graph` needs
        bonds given as ``(i, j, 2)``).
    j1, j2 : float, default 1.0 and 0.5
        The nearest and next-nearest couplings.
    convention : {"pauli", "spin"}, default "pauli"
        Pauli matrices or spin-1/2 operators.

    Returns
    -------
    Hamiltonian
        The nearest bonds' XX, YY, ZZ terms, then the next-nearest ones'.

    Raises
    ------
    TypeError, ValueError
        As for :func:`xxz`; also a lattice without next-nearest bonds.
    """
    n = _sites(lattice)
    j1, j2 = check_real(j1, "j1"), check_real(j2, "j2")
    bond, _ = _factors(convention)
    terms = []
    for order, j in ((1, j1), (2, j2)):
        terms += _bond_terms(n, _nearest(lattice, order), [(a, j * bond) for a in "XYZ"])
    return Hamiltonian(terms)


def random_field(
    lattice: Lattice,
    width: float,
    *,
    seed: Any,
    axis: str = "z",
    convention: Convention = "pauli",
) -> Hamiltonian:
    """A random field H = sum_a h_a Z_a, each h_a uniform in [-width, width], for disorder.

    Add it to a model: ``heisenberg(lattice) + random_field(lattice, 2.0,
    seed=7)``. The fields are ``numpy.random.default_rng(seed).uniform(-width,
    width, lattice.num_sites)``, site by site, so a seed gives the same fields
    every time; they are the coefficients of the terms, in site order (times
    1/2 with ``convention="spin"``, h_a S^a_a).

    Parameters
    ----------
    lattice : Lattice
        The sites.
    width : float
        The half-width W >= 0 of the distribution.
    seed : int, numpy.random.SeedSequence or numpy.random.Generator
        The seed of the draw (required, so that a study can be repeated).
    axis : {"x", "y", "z"}, default "z"
        The direction of the fields.
    convention : {"pauli", "spin"}, default "pauli"
        Pauli matrices or spin-1/2 operators.

    Returns
    -------
    Hamiltonian
        One term per site, in site order.

    Raises
    ------
    TypeError
        ``lattice`` is not a :class:`Lattice` or ``width`` not a real number.
    ValueError
        ``width`` is negative or not finite, an unknown ``axis`` or
        convention.

    Examples
    --------
    >>> import numpy as np
    >>> import spinflux
    >>> H = spinflux.random_field(spinflux.chain(3), 1.0, seed=5)
    >>> fields = np.random.default_rng(5).uniform(-1.0, 1.0, 3)
    >>> [c.real for _, c in H.terms] == fields.tolist()
    True
    """
    n = _sites(lattice)
    w = check_real(width, "width")
    if w < 0:
        raise ValueError(f"width must be >= 0, got {width!r}")
    letter = {"x": "X", "y": "Y", "z": "Z"}.get(axis) if isinstance(axis, str) else None
    if letter is None:
        raise ValueError(f"axis must be 'x', 'y' or 'z', not {axis!r}")
    _, site = _factors(convention)
    fields = np.random.default_rng(seed).uniform(-w, w, n)
    return Hamiltonian([(_label(n, {a: letter}), float(h) * site) for a, h in enumerate(fields)])
