"""The result classes: one home, the old import paths, and pickles written before they moved."""

from __future__ import annotations

import contextlib
import importlib
import pickle
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

import spinflux
import spinflux._results

ARRAY = np.array([0.25, -1.5, 3.0])


def made(name: str) -> Any:
    """A small instance of the result class of that name, every field filled."""
    values = {
        "Evolution": dict(
            times=ARRAY,
            state=ARRAY + 1j,
            overlaps=ARRAY * 1j,
            observables={"z": ARRAY},
            entropies={"S": ARRAY + 2},
        ),
        "ImaginaryEvolution": dict(
            taus=ARRAY,
            state=ARRAY + 1j,
            log_norms=-ARRAY,
            energies=ARRAY * 2,
            observables={"z": ARRAY},
            products=17,
        ),
        "ThermalAverages": dict(
            betas=ARRAY,
            energy=ARRAY + 1,
            energy_error=ARRAY / 9,
            specific_heat=ARRAY * 3,
            specific_heat_error=ARRAY / 7,
            log_partition=ARRAY - 4,
            log_partition_error=ARRAY / 5,
            observables={"x": ARRAY * 1j},
            observable_errors={"x": ARRAY / 3},
            samples=12,
        ),
        "Spectrum": dict(
            omegas=ARRAY,
            values=ARRAY**2,
            moments=ARRAY[::-1],
            center=0.5,
            half_width=2.5,
            kernel="none",
        ),
    }[name]
    return getattr(spinflux._results, name)(**values)


# Each class and the module it lived in before it moved here.
FORMER = [
    ("Evolution", "spinflux._evolve"),
    ("ImaginaryEvolution", "spinflux._thermal"),
    ("ThermalAverages", "spinflux._thermal"),
    ("Spectrum", "spinflux._thermal"),
]


@pytest.mark.parametrize(("name", "former"), FORMER)
def test_one_class_under_every_name(name: str, former: str) -> None:
    cls = getattr(spinflux._results, name)
    assert cls.__module__ == "spinflux._results"
    assert getattr(spinflux, name) is cls
    assert getattr(importlib.import_module(former), name) is cls


@contextlib.contextmanager
def living_in(cls: type, module: str) -> Iterator[None]:
    """cls as it was before it moved: pickles then name the module it lived in."""
    here = cls.__module__
    cls.__module__ = module
    try:
        yield
    finally:
        cls.__module__ = here


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(("name", "former"), FORMER)
def test_pickles_from_before_the_move_load(name: str, former: str, protocol: int) -> None:
    result = made(name)
    with living_in(type(result), former):
        old = pickle.dumps(result, protocol=protocol)
    assert former.encode() in old
    for data in (old, pickle.dumps(result, protocol=protocol)):
        back = pickle.loads(data)
        assert type(back) is type(result)
        assert vars(back).keys() == vars(result).keys()
        for key, value in vars(result).items():
            columns = value if isinstance(value, dict) else {"": value}
            theirs = getattr(back, key) if isinstance(value, dict) else {"": getattr(back, key)}
            assert theirs.keys() == columns.keys()
            for column in columns:
                np.testing.assert_array_equal(theirs[column], columns[column])
