"""A small WebDriver client on the Python standard library: starts
chromedriver on a loopback port, opens a headless Chromium session and
speaks the W3C WebDriver protocol to it, plus Chromium's goog/cdp/execute.

Every wait polls a condition with a deadline; nothing waits a fixed time.
"""

import base64
import errno
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# The W3C key under which element references come back.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def missing_tools():
    """The browser tools that are not installed, as paths."""
    return [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]


def wait_until(condition, timeout, what, interval=0.05):
    """Polls condition() until it answers a true value, which is returned;
    raises WebDriverError naming what after timeout seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except WebDriverError as error:
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise WebDriverError(f"timed out waiting for {what}{detail}")
        time.sleep(interval)


def _free_loopback_port():
    """A port free on both loopbacks: chromedriver listens on 127.0.0.1 and
    ::1 and ends when either is taken."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe6:
                    probe6.bind(("::1", port))
            except OSError as error:
                if error.errno == errno.EADDRINUSE:
                    continue
            return port


class Driver:
    """chromedriver as a child process and one browser session."""

    def __init__(self, window=(1100, 800), timeout=60):
        missing = missing_tools()
        if missing:
            raise WebDriverError("not installed: " + ", ".join(missing))
        self._timeout = timeout
        self._profile = tempfile.mkdtemp(prefix="webdriver-profile-")
        self._log = open(os.path.join(self._profile, "chromedriver.log"), "wb")
        # The browser makes its own temporary folders (the single-instance
        # socket's among them) in TMPDIR and leaves them when it is ended:
        # they go into the profile, which close() removes.
        scratch = os.path.join(self._profile, "tmp")
        os.mkdir(scratch)
        self.session = None
        self._process = None
        try:
            self._start_chromedriver(scratch, timeout)
            args = ["--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                    f"--user-data-dir={self._profile}/user", f"--window-size={window[0]},{window[1]}"]
            if os.geteuid() == 0:
                args.append("--no-sandbox")
            caps = {"capabilities": {"alwaysMatch": {
                "browserName": "chrome",
                "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
                # The page's console, read with browser_log().
                "goog:loggingPrefs": {"browser": "ALL"},
            }}}
            reply = self._request("POST", "/session", caps)
            self.session = reply["value"]["sessionId"]
        except BaseException:
            self.close()
            raise

    def _start_chromedriver(self, scratch, timeout, attempts=5):
        """chromedriver on a free port; a port taken between the probe and
        its bind (other tests pick ports too) ends it at once, so it is
        started again on another."""
        for attempt in range(attempts):
            self._port = _free_loopback_port()
            self._base = f"http://127.0.0.1:{self._port}"
            self._process = subprocess.Popen(
                [CHROMEDRIVER, f"--port={self._port}", "--allowed-ips=127.0.0.1"],
                stdout=self._log, stderr=subprocess.STDOUT, env=dict(os.environ, TMPDIR=scratch))
            try:
                wait_until(lambda: self._process.poll() is not None or self._ready(), timeout,
                           "chromedriver to listen")
            except WebDriverError as error:
                raise WebDriverError(f"{error}: {self._log_tail()}") from None
            if self._process.poll() is None:
                return
            if attempt + 1 == attempts:
                raise WebDriverError(f"chromedriver ended with {self._process.returncode}: {self._log_tail()}")

    def _log_tail(self, size=600):
        self._log.flush()
        with open(self._log.name, "rb") as log:
            return log.read()[-size:].decode(errors="replace").strip()

    def _ready(self):
        if self._process.poll() is not None:
            raise WebDriverError(f"chromedriver ended with {self._process.returncode}")
        try:
            with urllib.request.urlopen(self._base + "/status", timeout=5) as response:
                return json.load(response).get("value", {}).get("ready", False)
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def _request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self._base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=self._timeout) as response:
                return json.load(response)
        except urllib.error.HTTPError as error:
            try:
                detail = json.load(error).get("value", {})
            except ValueError:
                detail = {}
            raise WebDriverError(f"{method} {path}: {detail.get('error', error.code)}: "
                                 f"{detail.get('message', '')[:300]}") from None

    def _session(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)["value"]

    # ---- Commands

    def cdp(self, command, params):
        """A DevTools command through chromedriver's goog/cdp/execute."""
        return self._session("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def set_extra_headers(self, headers):
        self.cdp("Network.enable", {})
        self.cdp("Network.setExtraHTTPHeaders", {"headers": headers})

    def get(self, url):
        self._session("POST", "/url", {"url": url})

    def refresh(self):
        self._session("POST", "/refresh", {})

    def execute(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find(self, css):
        """The elements matching css, as references."""
        return self._session("POST", "/elements", {"using": "css selector", "value": css})

    def click(self, css):
        elements = self.find(css)
        if not elements:
            raise WebDriverError(f"no element matches {css}")
        self._session("POST", f"/element/{elements[0][ELEMENT_KEY]}/click", {})

    def type_into(self, css, text):
        elements = self.find(css)
        if not elements:
            raise WebDriverError(f"no element matches {css}")
        self._session("POST", f"/element/{elements[0][ELEMENT_KEY]}/value", {"text": text})

    def browser_log(self):
        """The console entries since the last call, as dictionaries with
        "level", "message" and "timestamp"; failed loads are "SEVERE"."""
        return self._session("POST", "/se/log", {"type": "browser"})

    def screenshot(self, path):
        png = base64.b64decode(self._session("GET", "/screenshot"))
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path + ".part", "wb") as out:
            out.write(png)
        os.replace(path + ".part", path)

    def close(self):
        if self.session is not None:
            try:
                self._request("DELETE", f"/session/{self.session}")
            except (WebDriverError, OSError):
                pass
            self.session = None
        if self._process is not None and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._log.close()
        shutil.rmtree(self._profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
