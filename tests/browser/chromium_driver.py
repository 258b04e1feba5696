"""Headless Chromium for the browser tests, driven over the DevTools protocol on a pipe.

A Browser starts the real Chromium binary (not its wrapper script) with a fresh profile in a
directory of the test, the unpacked test extension (its "key" fixes its id) and a
native-messaging host manifest in <profile>/NativeMessagingHosts/. The extension's page
run.html offers run(host, messages, expected, waitForEnd, timeoutMs), which opens one
native-messaging port; Browser.native_port evaluates it and returns what the page saw. For other
tabs (the bank page) Browser.page_text reads what a tab shows and Browser.screenshot saves it.
Every bound on a wait is stretched by the build's time factor (tests/support/test_time.py).

Standard library only. Tests run it inside tests/tools/rnb-isolate --net-loopback.
"""

import base64
import fcntl
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_time import scaled  # noqa: E402

CHROMIUM = "/usr/lib/chromium/chromium"
EXTENSION_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "extension")


def refused_host_messages(log_text):
    """The lines of a Chromium log that report a host message over the browser's 1 MiB limit
    (Chromium then closes the port)."""
    return [line for line in log_text.splitlines()
            if "Native Messaging host tried sending a message that is" in line]


def make_extension(directory, extra_manifest=None):
    """Copies the test extension into directory with a "key" made for this run; returns its id."""
    shutil.copytree(EXTENSION_SOURCE, directory)
    private = os.path.join(directory, "..", "extension-key.pem")
    subprocess.run(["openssl", "genrsa", "-out", private, "2048"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "rsa", "-in", private, "-pubout", "-outform", "DER"],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    os.remove(private)  # only the public half names the extension
    ext_id = "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(der).hexdigest()[:32])
    manifest = {
        "manifest_version": 3,
        "name": "rnb native messaging test",
        "version": "1.0",
        "key": base64.b64encode(der).decode(),
        "permissions": ["nativeMessaging"],
        "background": {"service_worker": "bg.js"},
        # bank pages served on the loopback address open ports to the bank's host through it
        "externally_connectable": {"matches": ["http://127.0.0.1/*"]},
    }
    manifest.update(extra_manifest or {})
    with open(os.path.join(directory, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    return ext_id


class DevToolsPipe:
    """The browser end of --remote-debugging-pipe: NUL-terminated JSON on fds 3 (in) and 4 (out)."""

    def __init__(self, to_browser, from_browser):
        self._out = to_browser
        self._in = from_browser
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from the browser")
            ready, _, _ = select.select([self._in], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                continue
            chunk = os.read(self._in, 65536)
            if not chunk:
                raise EOFError("the browser closed its DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30.0):
        """The answer to one DevTools call, waited for `timeout` seconds (stretched)."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._out, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + scaled(timeout)
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)


class Browser:
    """One headless Chromium with the test extension and one native-messaging host."""

    def __init__(self, workdir, host_name, host_path, environment=None):
        self.workdir = workdir
        profile = os.path.join(workdir, "profile")
        hosts = os.path.join(profile, "NativeMessagingHosts")
        os.makedirs(hosts)
        extension = os.path.join(workdir, "extension")
        self.ext_id = make_extension(extension)
        self.host_name = host_name
        with open(os.path.join(hosts, host_name + ".json"), "w") as f:
            json.dump({"name": host_name, "description": "bank key host (test)", "path": host_path,
                       "type": "stdio",
                       "allowed_origins": ["chrome-extension://%s/" % self.ext_id]}, f)
        env = dict(os.environ)
        env["HOME"] = workdir
        env["XDG_CONFIG_HOME"] = os.path.join(workdir, "config")
        env.update(environment or {})
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        # The browser's ends move to fds 3 and 4 in the child; first out of their way (a pipe
        # end may itself be 3 or 4).
        for fd in (to_browser_r, from_browser_w):
            moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
            os.close(fd)
            if fd == to_browser_r:
                to_browser_r = moved
            else:
                from_browser_w = moved

        def devtools_fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.log = open(os.path.join(workdir, "chromium.log"), "wb")
        self.process = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps",
             "--user-data-dir=" + profile, "--disable-extensions-except=" + extension,
             "--load-extension=" + extension, "--remote-debugging-pipe", "--enable-logging=stderr",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env,
            preexec_fn=devtools_fds, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.devtools = DevToolsPipe(to_browser_w, from_browser_r)
        self._session = None

    def _wait_for_extension(self, timeout=30.0):
        worker = "chrome-extension://%s/bg.js" % self.ext_id
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            targets = self.devtools.call("Target.getTargets")["targetInfos"]
            if any(t["url"] == worker for t in targets):
                return
            time.sleep(0.05)
        raise TimeoutError("the test extension was not registered")

    def _page_session(self):
        if self._session:
            return self._session
        self._wait_for_extension()
        target = self.devtools.call("Target.createTarget", {
            "url": "chrome-extension://%s/run.html" % self.ext_id})["targetId"]
        self._session = self.devtools.call("Target.attachToTarget",
                                           {"targetId": target, "flatten": True})["sessionId"]
        deadline = time.monotonic() + scaled(30.0)
        while self.evaluate("typeof run") != "function":
            if time.monotonic() > deadline:
                raise TimeoutError("run.html did not load")
            time.sleep(0.05)
        return self._session

    def evaluate(self, expression, timeout=30.0):
        result = self.devtools.call("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True},
            session=self._session or self._page_session(), timeout=timeout)
        if "exceptionDetails" in result:
            raise RuntimeError("page error: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def native_port(self, messages, expected, wait_for_end=False, timeout_ms=10000):
        """One port to the host: the messages posted in order; returns the page's record
        {replies, disconnected, error, msToDisconnect}. The page waits for the replies (and with
        wait_for_end the port's end) at most timeout_ms, stretched."""
        self._page_session()
        wait_ms = int(scaled(timeout_ms))
        expression = "run(%s, %s, %d, %s, %d)" % (json.dumps(self.host_name), json.dumps(messages),
                                                  expected, "true" if wait_for_end else "false",
                                                  wait_ms)
        return self.evaluate(expression, timeout=timeout_ms / 1000.0 + 30.0)

    def open_page(self, url):
        """Opens url in a new tab once the extension is registered; returns the tab's target id."""
        self._wait_for_extension()
        return self.devtools.call("Target.createTarget", {"url": url})["targetId"]

    def title(self, target):
        """The tab's title; None when the tab is gone."""
        for t in self.devtools.call("Target.getTargets")["targetInfos"]:
            if t["targetId"] == target:
                return t["title"]
        return None

    def close_page(self, target):
        self.devtools.call("Target.closeTarget", {"targetId": target})

    def _attached(self, target):
        return self.devtools.call("Target.attachToTarget",
                                  {"targetId": target, "flatten": True})["sessionId"]

    def evaluate_in(self, target, expression):
        """The value of a JavaScript expression in a tab (not awaited)."""
        session = self._attached(target)
        try:
            result = self.devtools.call("Runtime.evaluate", {
                "expression": expression, "returnByValue": True}, session=session)
            if "exceptionDetails" in result:
                raise RuntimeError("page error: %s" % result["exceptionDetails"])
            return result["result"].get("value")
        finally:
            self.devtools.call("Target.detachFromTarget", {"sessionId": session})

    def page_text(self, target, element_id):
        """The text of an element of the tab as the page shows it (its innerText)."""
        return self.evaluate_in(target, "document.getElementById(%s).innerText"
                                % json.dumps(element_id))

    def screenshot(self, target, path, width=1000):
        """Saves the whole tab, laid out width pixels wide, as a PNG file."""
        session = self._attached(target)
        try:
            self.devtools.call("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": 600, "deviceScaleFactor": 1, "mobile": False},
                session=session)
            size = self.devtools.call("Page.getLayoutMetrics", session=session)["cssContentSize"]
            shot = self.devtools.call("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": int(size["height"]) + 1,
                         "scale": 1}}, session=session)
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        finally:
            self.devtools.call("Target.detachFromTarget", {"sessionId": session})

    def close(self):
        try:
            self.devtools.call("Browser.close", timeout=10.0)
        except Exception:
            pass
        try:
            self.process.wait(timeout=scaled(10))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
