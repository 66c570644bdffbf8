"""A small client of the Chrome DevTools protocol, enough to load pages and look at them.

One headless Chromium process, one websocket to its browser endpoint, and one
page target attached in flat mode, so every command and event of the page
travels over that socket with the page's session id.
"""

from __future__ import annotations

import base64
import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any

import websocket


class DevToolsError(RuntimeError):
    """The browser answered a command with an error, or did not answer in time."""


class Browser:
    """Headless Chromium with one page; close() ends the process and removes its profile."""

    def __init__(self, binary: str, width: int = 1280, height: int = 900) -> None:
        path = shutil.which(binary)
        if path is None:
            raise FileNotFoundError(
                f"no {binary!r} on PATH: install Debian's chromium (apt-get install chromium)"
            )
        self._profile = tempfile.mkdtemp(prefix="spinflux-docs-chromium-")
        self._process = subprocess.Popen(
            [
                path,
                "--headless=new",
                # The test command runs as root in CI, where the sandbox cannot start.
                "--no-sandbox",
                "--disable-gpu",
                # Containers often give /dev/shm only a few MiB.
                "--disable-dev-shm-usage",
                "--disable-extensions",
                "--no-first-run",
                "--no-default-browser-check",
                "--hide-scrollbars",
                "--remote-debugging-address=127.0.0.1",
                "--remote-debugging-port=0",
                f"--user-data-dir={self._profile}",
                f"--window-size={width},{height}",
                "about:blank",
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            # Its own process group, so close() can end the helpers it forks as well.
            start_new_session=True,
        )
        self._next_id = 0
        self._events: list[dict[str, Any]] = []
        try:
            self._socket = websocket.create_connection(self._endpoint(), timeout=60)
            target = self._call("Target.createTarget", {"url": "about:blank"})["targetId"]
            self._session = self._call(
                "Target.attachToTarget", {"targetId": target, "flatten": True}
            )["sessionId"]
            for domain in ("Page", "Runtime", "Log", "Network"):
                self.call(f"{domain}.enable")
            self.call(
                "Emulation.setDeviceMetricsOverride",
                {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
            )
        except BaseException:
            self.close()
            raise

    def _endpoint(self, timeout: float = 30.0) -> str:
        """The browser's websocket address, from the file Chromium writes once it listens."""
        active = Path(self._profile) / "DevToolsActivePort"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise DevToolsError(f"chromium exited with code {self._process.returncode}")
            lines = active.read_text().split() if active.exists() else []
            if len(lines) >= 2:
                return f"ws://127.0.0.1:{lines[0]}{lines[1]}"
            time.sleep(0.05)
        raise DevToolsError(f"chromium did not open its DevTools port within {timeout} s")

    def _call(
        self, method: str, params: dict[str, Any] | None = None, session: str | None = None
    ) -> dict[str, Any]:
        self._next_id += 1
        message: dict[str, Any] = {"id": self._next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        self._socket.send(json.dumps(message))
        while True:
            reply = json.loads(self._socket.recv())
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise DevToolsError(f"{method}: {reply['error']}")
                result: dict[str, Any] = reply.get("result", {})
                return result
            if "method" in reply:
                self._events.append(reply)

    def call(self, method: str, params: dict[str, Any] | None = None) -> dict[str, Any]:
        """A command to the page; events that arrive meanwhile are kept for take_events()."""
        return self._call(method, params, self._session)

    def wait_for(self, method: str, timeout: float) -> None:
        """Reads events until one named method arrives."""
        if any(event["method"] == method for event in self._events):
            return
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise DevToolsError(f"no {method} within {timeout} s")
            self._socket.settimeout(remaining)
            try:
                event = json.loads(self._socket.recv())
            except websocket.WebSocketTimeoutException:
                continue
            finally:
                self._socket.settimeout(60)
            if "method" in event:
                self._events.append(event)
                if event["method"] == method:
                    return

    def take_events(self) -> list[dict[str, Any]]:
        events, self._events = self._events, []
        return events

    def evaluate(self, expression: str) -> Any:
        """The value of a JavaScript expression (awaited if it is a promise)."""
        reply = self.call(
            "Runtime.evaluate",
            {"expression": expression, "awaitPromise": True, "returnByValue": True},
        )
        if "exceptionDetails" in reply:
            raise DevToolsError(f"{expression!r} raised {reply['exceptionDetails']}")
        return reply["result"].get("value")

    def screenshot(self, path: Path, max_height: int = 16000) -> None:
        """A PNG of the whole page, up to max_height pixels tall."""
        size = self.call("Page.getLayoutMetrics")["cssContentSize"]
        clip = {
            "x": 0,
            "y": 0,
            "width": size["width"],
            "height": min(size["height"], max_height),
            "scale": 1,
        }
        shot = self.call(
            "Page.captureScreenshot",
            {"format": "png", "clip": clip, "captureBeyondViewport": True},
        )
        path.write_bytes(base64.b64decode(shot["data"]))

    def close(self) -> None:
        socket = getattr(self, "_socket", None)
        if socket is not None:
            socket.close()
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        # Chromium's helper processes (crash handler, utility) can outlive the browser
        # and still be writing into the profile while it is removed.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self._process.pid, signal.SIGKILL)
        self._remove_profile()

    def _remove_profile(self) -> None:
        """Remove the profile; a file a dying helper writes late is retried, never a failure."""
        path = self._profile
        for _ in range(50):
            try:
                shutil.rmtree(path)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.1)
        else:
            shutil.rmtree(path, ignore_errors=True)
