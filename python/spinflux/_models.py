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
    """Transverse-field Ising chain H = -j * sum Z_i Z_{i+1} - h * sum X_i on n qubits.

    With ``periodic=True`` the bond between the last and the first qubit is
    included (for n > 2).
    """
    n = check_num_qubits(n)
    j, h = check_real(j, "j"), check_real(h, "h")
    terms = [(_label(n, {a: "Z", b: "Z"}), -j) for a, b in _bonds(n, periodic)]
    terms += [(_label(n, {i: "X"}), -h) for i in range(n)]
    return Hamiltonian(terms)


def xxz_chain(n: int, *, j: float = 1.0, delta: float = 1.0, periodic: bool = False) -> Hamiltonian:
    """XXZ chain H = j * sum (X_i X_{i+1} + Y_i Y_{i+1} + delta * Z_i Z_{i+1}) on n qubits.

    ``delta=1`` is the Heisenberg chain; ``periodic=True`` adds the bond
    between the last and the first qubit (for n > 2).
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
