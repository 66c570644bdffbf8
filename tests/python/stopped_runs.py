"""A saved run stopped as Ctrl-C stops it, at a chosen record (shared by the store's tests
here and under tests/mpi)."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from typing import Any

import pytest


@contextlib.contextmanager
def stopping_at(records: int | None) -> Iterator[None]:
    """Within the block, a run raises KeyboardInterrupt once `records` records are on disk
    (None: never), where the next record's write would begin."""
    from spinflux._store import Run

    real = Run.write

    def write(self: Run, index: int, *args: Any) -> None:
        if index == records:
            raise KeyboardInterrupt
        real(self, index, *args)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Run, "write", write)
        yield
