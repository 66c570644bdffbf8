"""Test-run settings: missing prerequisites as errors, reproducible property tests, and the
fixture that shows an error comes before any work."""

from __future__ import annotations

import gc
import os

import pytest

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests then skip, or fail with --require-installed
    settings = None
else:
    # CI replays the same examples every run; elsewhere hypothesis explores.
    common = {"deadline": None, "suppress_health_check": [HealthCheck.too_slow]}
    settings.register_profile("ci", derandomize=True, print_blob=True, **common)
    settings.register_profile("dev", **common)
    settings.load_profile(
        os.environ.get("SPINFLUX_HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") else "dev")
    )


@pytest.fixture
def no_work(monkeypatch: pytest.MonkeyPatch) -> None:
    """Every propagator and the core's product fail if called: a test that
    expects an error shows that it comes before any work."""
    import _spinflux
    import spinflux

    def must_not_run(*args: object) -> None:
        raise AssertionError("the propagator ran before the input was checked")

    monkeypatch.setattr(_spinflux, "_apply", must_not_run)
    monkeypatch.setattr(_spinflux, "_evolve_imaginary", must_not_run)
    monkeypatch.setattr(_spinflux, "_kpm_moments", must_not_run)
    monkeypatch.setattr(
        spinflux._evolve, "_PROPAGATORS", dict.fromkeys(spinflux._evolve._PROPAGATORS, must_not_run)
    )

    class NoSteps:
        """A workspace (made once the checks are done) whose steps must not run."""

        def __init__(self, *args: object) -> None:
            pass

        _step = _step_into = _products = staticmethod(must_not_run)

    monkeypatch.setattr(_spinflux, "_Workspace", NoSteps)


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--require-installed",
        action="store_true",
        help="fail, instead of skipping, a test whose optional import is missing: the test "
        "command installs every extra, so a missing one is a broken setup",
    )


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]):  # type: ignore[no-untyped-def]
    outcome = yield
    report = outcome.get_result()
    if not (report.skipped and item.config.getoption("--require-installed")):
        return
    reason = str(call.excinfo.value) if call.excinfo is not None else ""
    # pytest.importorskip's message: "could not import 'name': ..."
    if reason.startswith("could not import"):
        report.outcome = "failed"
        report.longrepr = f"a prerequisite the test command installs is missing: {reason}"


def pytest_sessionfinish(session: pytest.Session) -> None:
    # Parametrized cases hold the module's objects; hypothesis keeps the items
    # alive into interpreter teardown, where nanobind would report them as
    # leaked. Dropping them here leaves only real leaks to report.
    session.items.clear()
    gc.collect()
