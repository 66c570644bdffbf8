"""Fixtures of the tests across ranks."""

from __future__ import annotations

import faulthandler
from collections.abc import Iterator

import pytest


@pytest.fixture
def hang_guard() -> Iterator[None]:
    """Ends the whole run with a traceback if a rank waits for a rank that has gone."""
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
