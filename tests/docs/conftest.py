"""Options of the browser check of the built documentation site."""

from __future__ import annotations

from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--site",
        default=str(ROOT / "docs" / "_build" / "html"),
        help="the built HTML site to check (default docs/_build/html)",
    )
    parser.addoption(
        "--screenshots",
        default=None,
        help="also write a full-page PNG of every page into this folder",
    )
    parser.addoption(
        "--chromium",
        default="chromium",
        help="the Chromium binary (default: chromium on PATH, Debian's package)",
    )
