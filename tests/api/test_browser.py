"""A real browser as the client: headless Chromium loads tests/api/browser/
index.html from the default allowed origin (http://localhost:3000) and runs a
front end's round trip against a test host on http://localhost:<port>:
sign-in with credentials included (CORS preflight), a protected route with
the access token, a refresh through the HttpOnly refresh cookie alone
(SameSite and Secure), a live event on /ws (the Origin check) posted by a
test agent, and sign-out. Chromium is driven over the DevTools protocol.
Any step the page reports as failed, and any error the browser reports
(exception, console error, refused cookie, blocked request), fails the test.
A screenshot of the page is kept in the test logs (QM_TEST_LOG_DIR, else
test-logs/ of the build directory).

Skipped when no `chromium` is installed (scripts/deps.sh installs it when
QM_TEST_BROWSER=1).
"""

import base64
import collections
import functools
import http.server
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

import pytest
import requests
import websocket

from conftest import ADMIN, BUILD_DIR, PASSWORD, _die_with_parent, _empty_stores, insert_admin, insert_node

PAGE_DIR = Path(__file__).resolve().parent / "browser"
PAGE_HOST, PAGE_PORT = "localhost", 3000  # the default of ALLOWED_ORIGINS
LOG_DIR = Path(os.environ.get("QM_TEST_LOG_DIR") or BUILD_DIR / "test-logs")

AGENT_KEY = "qmagent_" + "b7" * 32
START_TIMEOUT = 30.0   # Chromium start, and binding the page's port
PAGE_TIMEOUT = 30.0    # the page's whole round trip
STEPS = ["signed in", "protected route with the access token", "refreshed through the cookie",
         "/ws open", "live event received", "signed out, cookie cleared"]


# --- the page's origin ------------------------------------------------------------

class _PageHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


@pytest.fixture(scope="module")
def page_origin():
    """Serves tests/api/browser on http://localhost:3000. Another run on this
    machine may hold the port for a while: wait for it, within a bound."""
    handler = functools.partial(_PageHandler, directory=str(PAGE_DIR))
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        try:
            httpd = http.server.ThreadingHTTPServer(("127.0.0.1", PAGE_PORT), handler)
            break
        except OSError as e:
            if time.monotonic() >= deadline:
                pytest.fail(f"port {PAGE_PORT} (the default allowed origin) stayed taken: {e}")
            time.sleep(0.5)
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    yield f"http://{PAGE_HOST}:{PAGE_PORT}"
    httpd.shutdown()
    httpd.server_close()
    thread.join(timeout=10)


# --- Chromium over the DevTools protocol -----------------------------------------------

class DevTools:
    """One connection to the browser's DevTools endpoint. Calls wait for their
    answer within a bound; events that arrive meanwhile are kept in .events."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=10, suppress_origin=True)
        self.ids = itertools.count(1)
        self.events = []

    def call(self, method, params=None, session=None, timeout=10.0):
        call_id = next(self.ids)
        message = {"id": call_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"DevTools {method}: no answer within {timeout}s")
            self.ws.settimeout(remaining)
            reply = json.loads(self.ws.recv())
            if reply.get("id") == call_id:
                if "error" in reply:
                    raise RuntimeError(f"DevTools {method}: {reply['error']}")
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def close(self):
        self.ws.close()


class Browser:
    def __init__(self, proc, devtools):
        self.proc = proc
        self.devtools = devtools

    def open_page(self):
        """A fresh tab with the domains the check listens to; returns its session id."""
        target = self.devtools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.devtools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.devtools.call(f"{domain}.enable", session=session)
        return target, session


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    binary = shutil.which("chromium")
    if binary is None:
        pytest.skip("chromium is not installed (QM_TEST_BROWSER=1 bash scripts/test.sh installs it): "
                    "browser check skipped")
    home = tmp_path_factory.mktemp("chromium")
    profile = home / "profile"
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"))
    # Root in a container: no sandbox; no GPU; /dev/shm may be tiny. Nothing
    # in the background may reach out of this machine.
    args = [binary, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1", f"--user-data-dir={profile}",
            "--no-first-run", "--no-default-browser-check", "--disable-extensions", "--disable-sync",
            "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
            "--mute-audio", "--window-size=900,520", "about:blank"]
    with open(home / "chromium.log", "wb") as log:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                                start_new_session=True, preexec_fn=_die_with_parent)
    devtools = None
    try:
        # Chromium writes its DevTools port and path into the profile once it listens.
        active = profile / "DevToolsActivePort"
        deadline = time.monotonic() + START_TIMEOUT
        while not (active.exists() and len(active.read_text().split()) >= 2):
            if proc.poll() is not None or time.monotonic() >= deadline:
                pytest.fail(f"chromium did not start (status {proc.poll()}):\n"
                            f"{(home / 'chromium.log').read_text(errors='replace')[-3000:]}")
            time.sleep(0.05)
        port, path = active.read_text().split()[:2]
        devtools = DevTools(f"ws://127.0.0.1:{port}{path}")
        yield Browser(proc, devtools)
    finally:
        if devtools is not None:
            devtools.close()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=10)


def _no_query(url):
    """A URL without its query: the page's carries the test password."""
    return url.split("?", 1)[0]


def _no_value(cookie_line):
    """A Set-Cookie line with its value (a token) left out."""
    name, _, rest = cookie_line.partition("=")
    return f"{name}=<value>;{rest.partition(';')[2]}"


FAILED_LOAD = re.compile(r"^Failed to load resource: the server responded with a status of (\d+)")


def browser_errors(events, expected=()):
    """What the browser reported as going wrong, one text per fault. `expected`
    holds "status /path" of answers the page asked for on purpose; the failed
    load the browser logs for each is not a fault."""
    expected = collections.Counter(expected)
    errors = []
    for event in events:
        method, p = event["method"], event.get("params", {})
        if method == "Runtime.exceptionThrown":
            d = p["exceptionDetails"]
            errors.append(f"exception: {d.get('exception', {}).get('description') or d.get('text')}")
        elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            texts = [a.get("value", a.get("description", "")) for a in p.get("args", [])]
            errors.append(f"console.{p['type']}: {' '.join(map(str, texts))}")
        elif method == "Log.entryAdded" and p["entry"].get("level") == "error":
            e = p["entry"]
            status = FAILED_LOAD.match(e.get("text", ""))
            if status:
                key = f"{status.group(1)} {urllib.parse.urlsplit(e.get('url', '')).path}"
                if expected[key] > 0:
                    expected[key] -= 1
                    continue
            errors.append(f"log ({e.get('source')}): {e.get('text')} {_no_query(e.get('url', ''))}".rstrip())
        elif method == "Network.responseReceivedExtraInfo":
            for c in p.get("blockedCookies", []):
                errors.append(f"Set-Cookie refused {c.get('blockedReasons')}: {_no_value(c.get('cookieLine', ''))}")
        elif method == "Network.requestWillBeSentExtraInfo":
            for c in p.get("associatedCookies", []):
                if c.get("blockedReasons"):
                    errors.append(f"cookie {c['cookie'].get('name')} not sent {c['blockedReasons']}")
        elif method == "Network.loadingFailed" and not p.get("canceled"):
            errors.append(f"request failed: {p.get('errorText')} {p.get('corsErrorStatus') or ''}".rstrip())
    return errors


# --- the check -----------------------------------------------------------------

def agent_report(srv, node_id):
    r = requests.post(f"{srv.url}/api/agent/metrics/system", timeout=10,
                      json={"cpu": {"usage_percent": 3.5, "cores": 2}, "memory": {"total_bytes": 8}},
                      headers={"X-Node-ID": node_id, "X-Agent-Token": AGENT_KEY})
    assert r.status_code == 200, r.text


def run_page(browser, session, srv, node_id, url):
    """Navigates and waits, within PAGE_TIMEOUT, for the page to finish. Once
    its WebSocket is open a test agent posts a system report every half
    second until the page has its event. Returns the page's qmCheck state
    (with "error" set when the page did not finish in time)."""
    devtools = browser.devtools
    devtools.call("Page.navigate", {"url": url}, session=session)
    deadline = time.monotonic() + PAGE_TIMEOUT
    state, last_report = None, 0.0
    while time.monotonic() < deadline:
        got = devtools.call("Runtime.evaluate", {"expression": "JSON.stringify(window.qmCheck || null)",
                                                 "returnByValue": True}, session=session)
        state = json.loads(got.get("result", {}).get("value") or "null")
        if state and state["done"]:
            return state
        if state and state["wsOpen"] and time.monotonic() - last_report >= 0.5:
            agent_report(srv, node_id)
            last_report = time.monotonic()
        time.sleep(0.1)
    state = state or {"steps": [], "ms": [], "expected": []}
    state["error"] = f"the page did not finish within {PAGE_TIMEOUT}s"
    return state


def keep_screenshot(browser, session, name):
    """Writes the page as it looks into the test logs; returns the path, or
    why there is no screenshot."""
    try:
        shot = browser.devtools.call("Page.captureScreenshot", {"format": "png"}, session=session)
        LOG_DIR.mkdir(parents=True, exist_ok=True)
        path = LOG_DIR / f"{name}.png"
        path.write_bytes(base64.b64decode(shot["data"]))
        return path
    except (OSError, RuntimeError, TimeoutError, websocket.WebSocketException) as e:
        return f"none ({e})"


@pytest.mark.parametrize("ws_auth", [False, True], ids=["ws-open", "ws-require-auth"])
def test_a_browser_on_the_default_origin_completes_the_round_trip(
        browser, page_origin, server_factory, db, redis_client, password_hash, capsys, ws_auth):
    _empty_stores(db, redis_client)
    node_id = insert_node(db, AGENT_KEY)  # opens the readiness gate that /ws and logout sit behind
    insert_admin(db, password_hash)
    # ALLOWED_ORIGINS stays unset: the default origin must work as it is.
    srv = server_factory.start(env={"WS_REQUIRE_AUTH": "true"} if ws_auth else None)
    api = f"http://localhost:{srv.port}"  # same site as the page, another origin

    params = {"api": api, "user": ADMIN, "password": PASSWORD, "node": node_id, "ws_token": int(ws_auth)}
    url = f"{page_origin}/index.html?{urllib.parse.urlencode(params)}"
    name = f"browser-{'ws-auth' if ws_auth else 'ws-open'}"
    target, session = browser.open_page()
    browser.devtools.events.clear()
    try:
        state = run_page(browser, session, srv, node_id, url)
    finally:
        shot = keep_screenshot(browser, session, name)
        browser.devtools.call("Target.closeTarget", {"targetId": target})
        with capsys.disabled():
            print(f"\n[{name}] screenshot: {shot}")

    timings = ", ".join(f"{step} {ms} ms" for step, ms in zip(state["steps"], state["ms"]))
    errors = browser_errors(browser.devtools.events, state["expected"])
    assert state["error"] is None and not errors and state["steps"] == STEPS, (
        f"page: {state['error']}\nsteps: {timings}\nbrowser: {json.dumps(errors, indent=1)}\n"
        f"screenshot: {shot}\nserver log:\n{srv.stderr_text()[-3000:]}")
