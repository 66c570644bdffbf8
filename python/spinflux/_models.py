"""Model Hamiltonians: spin chains."""

from __future__ import annotations

from spinflux._checks import check_num_qubits, check_real
from spinflux._hamiltonian import Hamiltonian

__all__ = ["ising_chain", "xxz_chain"]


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
