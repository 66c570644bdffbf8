"""Products of Pauli words and of Pauli sums, from the labels."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

# A letter's code holds its x bit (bit 0) and z bit (bit 1): the code of a
# product of two letters is the XOR of theirs.
_CODES = {"I": 0, "X": 1, "Z": 2, "Y": 3}
_LETTERS = np.array(["I", "X", "Z", "Y"])
# _PHASE[a, b]: k with sigma_a sigma_b = i**k sigma_(a ^ b), e.g. X Y = i Z, Y X = -i Z.
_PHASE = np.array([[0, 0, 0, 0], [0, 0, 3, 1], [0, 1, 0, 3], [0, 3, 1, 0]], dtype=np.int64)
_POWERS_OF_I = np.array([1, 1j, -1, -1j], dtype=np.complex128)


def _codes(labels: Sequence[str]) -> np.ndarray:
    table = np.zeros(256, dtype=np.uint8)
    for letter, code in _CODES.items():
        table[ord(letter)] = code
    raw = np.frombuffer("".join(labels).encode("ascii"), dtype=np.uint8)
    return table[raw].reshape(len(labels), -1)


def product_terms(
    left: Sequence[tuple[str, complex]], right: Sequence[tuple[str, complex]]
) -> list[tuple[str, complex]]:
    """(sum_i a_i P_i)(sum_j b_j Q_j) as merged terms: equal words added up in order
    i, then j, in order of first appearance; exact zeros left out."""
    lc, rc = _codes([w for w, _ in left]), _codes([w for w, _ in right])
    a = np.array([c for _, c in left], dtype=np.complex128)
    b = np.array([c for _, c in right], dtype=np.complex128)
    words = (lc[:, None, :] ^ rc[None, :, :]).reshape(len(left) * len(right), -1)
    phase = _PHASE[lc[:, None, :], rc[None, :, :]].sum(axis=2) % 4
    coeffs = ((a[:, None] * b[None, :]) * _POWERS_OF_I[phase]).ravel()
    # Merge equal words; each sum runs in product order from 0.
    _, first, inverse = np.unique(words, axis=0, return_index=True, return_inverse=True)
    sums = np.zeros(len(first), dtype=np.complex128)
    np.add.at(sums, inverse.ravel(), coeffs)
    order = np.argsort(first, kind="stable")
    return [("".join(_LETTERS[words[first[u]]]), complex(sums[u])) for u in order if sums[u] != 0.0]


def letter_product(left: str, right: str) -> tuple[str, complex]:
    """(letter, phase) with sigma_left sigma_right = phase * sigma_letter."""
    a, b = _CODES[left], _CODES[right]
    return str(_LETTERS[a ^ b]), complex(_POWERS_OF_I[_PHASE[a, b]])
