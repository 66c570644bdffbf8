"""The random states of quantum typicality: a trace over the whole space, or a thermal
average, estimated from a few states drawn at random, each as likely in every direction."""

from __future__ import annotations

import math

import numpy as np


def gaussian_state(rng: np.random.Generator, dim: int, part: slice | None = None) -> np.ndarray:
    """Complex Gaussian amplitudes of mean square 1 over dim; with part, only those of that
    slice, the whole state drawn (so that every part is cut from the same state)."""
    r: np.ndarray = (rng.standard_normal(dim) + 1j * rng.standard_normal(dim)) * math.sqrt(0.5)
    return r if part is None else r[part]


def random_phase_state(rng: np.random.Generator, dim: int, part: slice | None = None) -> np.ndarray:
    """Amplitudes e^(i phi) with phi uniform over [0, 2 pi), over dim; part as for
    gaussian_state."""
    r: np.ndarray = np.exp(2j * np.pi * rng.random(dim))
    return r if part is None else r[part]
