#!/usr/bin/env python3
"""The status plugin in a running server, as an operator meets it.

The real program of one build runs in the foreground on a folder of its
own with the example plugins and status-http.so, on a free port:
/metrics passes promtool and moves, the routes and their limits hold, a
client that sends nothing holds up nobody, credentials are asked for when
configured, a bad configuration and a port in use are told, and the page
loaded in headless Chromium draws its charts, keeps updating, and comes
back after the server restarts (its screenshot is kept in the build
folder as status-page.png).

Usage: status_http_test.py BUILD_DIR   (unittest arguments may follow)
"""
import atexit
import base64
import fcntl
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
WAIT = 30  # seconds: the bound of every wait on an event


def temporary_folder():
    """A folder removed with everything in it when the tests end."""
    folder = tempfile.mkdtemp(prefix="orv-status-")
    atexit.register(shutil.rmtree, folder, True)
    return folder


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(done, what, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


class Server:
    """orvserver --debug on a folder with the given plugins and status-http.conf."""

    def __init__(self, plugins, conf, folder=None):
        self.folder = folder or temporary_folder()
        os.makedirs(os.path.join(self.folder, "plugins"), exist_ok=True)
        for name in plugins:
            shutil.copy(os.path.join(BUILD, "plugins", name), os.path.join(self.folder, "plugins"))
        if conf is not None:
            with open(os.path.join(self.folder, "plugins", "status-http.conf"), "w") as f:
                f.write(conf)
        self.out = open(os.path.join(self.folder, "out.log"), "w+")
        self.err = open(os.path.join(self.folder, "err.log"), "w+")
        self.process = subprocess.Popen(
            [os.path.join(BUILD, "orvserver"), "--debug", "--folder", self.folder],
            stdin=subprocess.PIPE, stdout=self.out, stderr=self.err)

    def text(self):
        with open(self.out.name, errors="replace") as o, open(self.err.name, errors="replace") as e:
            return o.read() + e.read()

    def wait_for_line(self, pattern):
        return wait_for(lambda: re.search(pattern, self.text()), "a line matching " + pattern)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"\n")
                self.process.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdin.close()
        self.out.close()
        self.err.close()


def get(url, auth=None, method="GET"):
    """(status, headers, body) of one request."""
    request = urllib.request.Request(url, method=method)
    if auth is not None:
        token = base64.b64encode(("%s:%s" % auth).encode()).decode()
        request.add_header("Authorization", "Basic " + token)
    try:
        with urllib.request.urlopen(request, timeout=WAIT) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def metric(text, name, plugin):
    m = re.search(r'^%s\{plugin="%s"\} (\d+)$' % (re.escape(name), re.escape(plugin)), text, re.M)
    return int(m.group(1)) if m else None


EXAMPLES = ["camera.so", "monitor.so", "recorder.so", "status-http.so"]


class StatusHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.base = "http://127.0.0.1:%d" % cls.port
        cls.server = Server(EXAMPLES, "listen = 127.0.0.1:%d\n" % cls.port)
        cls.server.wait_for_line(r"status-http: status page on http://127\.0\.0\.1:%d/" % cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_metrics_pass_promtool_and_move(self):
        status, headers, first = get(self.base + "/metrics")
        self.assertEqual(200, status)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        check = subprocess.run(["promtool", "check", "metrics"], input=first,
                               capture_output=True, timeout=WAIT)
        self.assertEqual(0, check.returncode, check.stdout + check.stderr)
        self.assertEqual(b"", check.stdout + check.stderr, "promtool has nothing to say")
        text = first.decode()
        for family in ("orvserver_messages_posted_total", "orvserver_queue_depth",
                       "orvserver_heap_limit_bytes", 'orvserver_plugin_write_seconds_bucket{plugin="recorder.so",le="+Inf"}'):
            self.assertIn(family, text)
        # The recorder's Write count rises from one scrape to the next.
        before = metric(text, "orvserver_plugin_writes_total", "recorder.so")
        self.assertIsNotNone(before)
        wait_for(lambda: metric(get(self.base + "/metrics")[2].decode(),
                                "orvserver_plugin_writes_total", "recorder.so") > before,
                 "the recorder's Writes to rise")

    def test_status_json_has_the_plugins(self):
        status, headers, body = get(self.base + "/status.json")
        self.assertEqual(200, status)
        snapshot = json.loads(body)
        files = {p["file"] for p in snapshot["plugins"]}
        self.assertEqual(set(EXAMPLES), files)
        camera = [p for p in snapshot["plugins"] if p["file"] == "camera.so"][0]
        wait_for(lambda: [p for p in json.loads(get(self.base + "/status.json")[2])["plugins"]
                          if p["file"] == "camera.so"][0]["postsAccepted"] > camera["postsAccepted"],
                 "the camera's posts to be counted")

    def test_fixed_routes_only(self):
        cases = [("GET", "/", 200), ("GET", "/chart.js", 200), ("HEAD", "/metrics", 200),
                 ("GET", "/history.json?since=0", 200), ("GET", "/nothing", 404),
                 ("GET", "/metrics/../status.json", 404), ("POST", "/metrics", 405),
                 ("DELETE", "/", 405)]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(expected, get(self.base + path, method=method)[0])

    def test_a_huge_request_is_refused(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"a" * 64 * 1024 + b"\r\n\r\n")
            answer = s.recv(4096)
        self.assertRegex(answer, rb"^HTTP/1\.1 4\d\d ")

    def test_a_silent_client_holds_up_nobody(self):
        silent = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT + 10)
        try:
            # Others are served meanwhile.
            self.assertEqual(200, get(self.base + "/metrics")[0])
            # And the server lets the silent one go (after its 10 s limit).
            ready, _, _ = select.select([silent], [], [], WAIT)
            self.assertTrue(ready, "the silent connection was never closed")
            self.assertEqual(b"", silent.recv(16))
        finally:
            silent.close()

    def test_page_draws_updates_and_reconnects(self):
        if shutil.which("chromium") is None:
            self.skipTest("no chromium")
        with Chromium() as browser:
            browser.open(self.base + "/")
            def data():
                # Empty while the page is still loading.
                text = browser.evaluate("document.body ? JSON.stringify(document.body.dataset) : '{}'")
                values = json.loads(text or "{}")
                return {k: int(values.get(k, 0)) for k in ("updates", "drawn", "restarts")}
            wait_for(lambda: data()["updates"] >= 3 and data()["drawn"] > 0,
                     "the charts to draw and update")
            wait_for(lambda: browser.evaluate(
                "document.querySelectorAll('#plugins tbody tr').length") == len(EXAMPLES),
                "the table of plugins")
            png = browser.screenshot()
            with open(os.path.join(BUILD, "status-page.png"), "wb") as f:
                f.write(png)
            self.assertTrue(png.startswith(b"\x89PNG"))

            # The server goes away: the page says so; it comes back on the
            # same port: the page reads it from the start again.
            type(self).server.stop()
            wait_for(lambda: "down" in browser.evaluate("document.getElementById('state').className"),
                     "the page to tell that the server is gone")
            folder = type(self).server.folder
            type(self).server = Server([], None, folder=folder)
            type(self).server.wait_for_line(r"status-http: status page on")
            wait_for(lambda: data()["restarts"] >= 1
                     and browser.evaluate("document.getElementById('state').className") == "",
                     "the page to come back to the restarted server")


class StatusHttpRefusals(unittest.TestCase):
    def test_bad_configuration_is_told_with_file_and_line(self):
        server = Server(["status-http.so"], "# settings\nlisten = 0.0.0.0:%d\n" % free_port())
        try:
            line = server.wait_for_line(r"status-http: .*status-http\.conf:2: listen on 0\.0\.0\.0:\d+ "
                                        r"reaches beyond this machine.*; the status page does not start")
            self.assertTrue(line)
        finally:
            server.stop()

    def test_port_in_use_is_told(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            server = Server(["status-http.so"], "listen = 127.0.0.1:%d\n" % port)
            try:
                server.wait_for_line(r"status-http: cannot listen on 127\.0\.0\.1:%d: Address already in use; "
                                     r"the status page does not start" % port)
            finally:
                server.stop()

    def test_credentials_are_asked_for(self):
        folder = temporary_folder()
        secret = os.path.join(folder, "password")
        with open(secret, "w") as f:
            f.write("s3cret\n")
        port = free_port()
        server = Server(["status-http.so"], "listen = 0.0.0.0:%d\nuser = op\npassword_file = %s\n"
                        % (port, secret), folder=folder)
        try:
            server.wait_for_line(r"status page on http://0\.0\.0\.0:%d/.*with credentials" % port)
            url = "http://127.0.0.1:%d/metrics" % port
            status, headers, _ = get(url)
            self.assertEqual(401, status)
            self.assertIn("Basic", headers["WWW-Authenticate"])
            self.assertEqual(401, get(url, auth=("op", "wrong"))[0])
            self.assertEqual(200, get(url, auth=("op", "s3cret"))[0])
        finally:
            server.stop()


class Chromium:
    """Headless Chromium driven through its DevTools pipe (fds 3 and 4)."""

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="orv-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def fds():
            # Out of the way first: either end may sit on 3 or 4.
            r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.process = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--user-data-dir=" + self.profile, "--window-size=1280,1500",
             "--remote-debugging-pipe", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=fds, pass_fds=(3, 4))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 1500, "deviceScaleFactor": 1, "mobile": False})
        return self

    def __exit__(self, *exc):
        try:
            self.call("Browser.close", {}, session=False)
        except Exception:
            pass
        try:
            self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)

    def call(self, method, params, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session and self.session is not None:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        end = time.monotonic() + WAIT
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise AssertionError("%s: %s" % (method, answer["error"]))
                    return answer["result"]
            left = end - time.monotonic()
            ready, _, _ = select.select([self.from_browser], [], [], max(left, 0))
            if not ready:
                raise AssertionError("chromium did not answer " + method)
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise AssertionError("chromium ended")
            self.buffer += chunk

    def open(self, url):
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result["result"].get("value")

    def screenshot(self):
        return base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"])


if __name__ == "__main__":
    if BUILD is None:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
