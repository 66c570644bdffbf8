"""Every page of the built documentation site, opened in headless Chromium.

A page fails when it does not load, when one of its images has no pixels
(naturalWidth 0: a missing or broken file), when a resource it asks for is
missing, or when its JavaScript raises or logs an error. The site is served
over HTTP on the loopback interface, as a reader's browser would get it.
With ``--screenshots DIR`` every page is also saved as a PNG.
"""

from __future__ import annotations

import functools
import http.server
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from devtools import Browser

LOAD_TIMEOUT = 60.0

# Waits for every image (lazy ones made eager first) and lists those without pixels.
BROKEN_IMAGES = """
(async () => {
  const images = Array.from(document.images);
  images.forEach((img) => { img.loading = "eager"; });
  await Promise.all(images.map((img) => img.decode().catch(() => null)));
  return images.filter((img) => !img.complete || img.naturalWidth === 0)
               .map((img) => img.currentSrc || img.src);
})()
"""

# MathJax typesets after the load event; a page with math waits for it.
MATH_TYPESET = """
(async () => {
  if (!window.MathJax) { return document.querySelectorAll(".math").length ? "missing" : "none"; }
  if (MathJax.startup && MathJax.startup.promise) { await MathJax.startup.promise; }
  return document.querySelectorAll("mjx-container").length ? "typeset" : "not typeset";
})()
"""


def site_pages(site: Path) -> list[Path]:
    pages = sorted(p for p in site.rglob("*.html") if "_static" not in p.parts)
    return pages


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "page" in metafunc.fixturenames:
        site = Path(metafunc.config.getoption("--site"))
        pages = [p.relative_to(site).as_posix() for p in site_pages(site)]
        # An empty or missing site is a failure of its own (test_site_was_built).
        metafunc.parametrize("page", pages or ["index.html"])


@pytest.fixture(scope="session")
def site(request: pytest.FixtureRequest) -> Path:
    return Path(request.config.getoption("--site")).resolve()


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:
        pass


@pytest.fixture(scope="session")
def base_url(site: Path) -> Iterator[str]:
    handler = functools.partial(_Quiet, directory=str(site))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="session")
def browser(request: pytest.FixtureRequest) -> Iterator[Browser]:
    chromium = Browser(request.config.getoption("--chromium"))
    yield chromium
    chromium.close()


@pytest.fixture(scope="session")
def screenshots(request: pytest.FixtureRequest) -> Path | None:
    folder = request.config.getoption("--screenshots")
    if folder is None:
        return None
    path = Path(folder)
    path.mkdir(parents=True, exist_ok=True)
    return path


def test_site_was_built(site: Path) -> None:
    assert (site / "index.html").is_file(), f"no built site at {site}: run sphinx-build first"
    assert len(site_pages(site)) > 10


def _browser_own(event: dict[str, Any]) -> bool:
    """The browser's own request for /favicon.ico, which no page asks for."""
    params = event.get("params", {})
    url = params.get("response", params.get("entry", {})).get("url", "")
    return bool(url.endswith("/favicon.ico"))


def problems_in(events: list[dict[str, Any]]) -> list[str]:
    """The JavaScript errors, error messages and failed requests among a page's events."""
    found = []
    for event in events:
        if _browser_own(event):
            continue
        method, params = event["method"], event.get("params", {})
        if method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            found.append(f"JavaScript exception: {text}")
        elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            args = " ".join(str(a.get("value", a.get("description", ""))) for a in params["args"])
            found.append(f"console.error: {args}")
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            found.append(f"browser log: {entry['text']} {entry.get('url', '')}".strip())
        elif method == "Network.responseReceived" and params["response"]["status"] >= 400:
            response = params["response"]
            found.append(f"HTTP {response['status']} for {response['url']}")
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            found.append(f"request failed: {params.get('errorText')}")
    return found


def test_page(
    page: str, site: Path, base_url: str, browser: Browser, screenshots: Path | None
) -> None:
    assert (site / page).is_file(), f"{page} is missing from the built site"
    browser.take_events()
    navigation = browser.call("Page.navigate", {"url": base_url + page})
    assert "errorText" not in navigation, f"{page} did not load: {navigation['errorText']}"
    browser.wait_for("Page.loadEventFired", LOAD_TIMEOUT)

    assert browser.evaluate("document.readyState") == "complete"
    assert browser.evaluate("document.title"), f"{page} has no title"
    assert browser.evaluate("document.body.innerText.trim().length") > 0, f"{page} is empty"
    assert browser.evaluate(BROKEN_IMAGES) == [], f"{page} has images that do not render"
    math = browser.evaluate(MATH_TYPESET)
    assert math in ("none", "typeset"), f"the math of {page} is {math}"
    if screenshots is not None:
        browser.screenshot(screenshots / (page.replace("/", "__").removesuffix(".html") + ".png"))
    # Errors logged while the checks ran count too.
    assert problems_in(browser.take_events()) == []
