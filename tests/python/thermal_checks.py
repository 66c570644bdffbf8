"""Checks and builders shared by the thermal tests: package results against the dense
references of dense_oracle."""

from __future__ import annotations

from typing import Any

import numpy as np

import spinflux

from dense_oracle import gibbs


def field(n: int, letter: str, coeffs: Any) -> spinflux.Hamiltonian:
    """sum_i coeffs[i] P_i for one Pauli letter P."""
    return spinflux.Hamiltonian(
        [("I" * i + letter + "I" * (n - 1 - i), complex(c)) for i, c in enumerate(coeffs)]
    )


def call_by_name(call: str, arguments: dict[str, Any]) -> Any:
    """spinflux.<call>, the arguments that come first given by position."""
    keywords = dict(arguments)
    positional = [
        keywords.pop(name)
        for name in list(keywords)
        if name in ("hamiltonian", "psi", "taus", "betas", "a", "omegas")
    ]
    return getattr(spinflux, call)(*positional, **keywords)


def assert_within_three_error_bars(
    got: spinflux.ThermalAverages, matrix: np.ndarray, observables: dict[str, np.ndarray]
) -> None:
    """got against the exact Gibbs averages of a dense Hermitian matrix (and of dense
    Hermitian observables) at each of its betas."""
    w, vectors = np.linalg.eigh(matrix)
    diagonals = {
        name: np.einsum("in,ij,jn->n", vectors.conj(), op, vectors).real
        for name, op in observables.items()
    }
    for k, beta in enumerate(got.betas):
        _, p, log_z = gibbs(matrix, beta)
        energy = p @ w
        exact = {
            "energy": energy,
            "specific_heat": beta**2 * (p @ (w - energy) ** 2),
            "log_partition": log_z,
        }
        for name, value in exact.items():
            error = getattr(got, f"{name}_error")[k]
            assert abs(getattr(got, name)[k] - value) <= 3 * error + 1e-12, (name, beta)
        for name, diagonal in diagonals.items():
            assert abs(got[name][k] - p @ diagonal) <= 3 * got.observable_errors[name][k]
