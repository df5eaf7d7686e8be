"""End to end: the window walks an offered release from the status bar on the test build of the program
whose update address and signing key come from its environment. A Python server on 127.0.0.1 serves
latest.json, the release's update.json and a file signed now with minisign; APPIMAGE names a small
shell script. Download → Install (the script then holds the served bytes) → Restart (the program ends
and the installed script records its start with the same arguments). A file signed by another key is
refused as suspect, with no "Try again"."""
import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_TEST_UPDATER_WINDOW"]
VERSION = os.environ["TOVEL_VERSION"]
PLATFORM = "linux-x86_64-appimage"


def newer_release():
    major, minor, _ = (int(p) for p in VERSION.split("."))
    return f"{major}.{minor + 1}.0"


class SigningKey:
    """A minisign key pair without a password, made in `folder`."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.public = os.path.join(folder, "key.pub")
        self.secret = os.path.join(folder, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.public, "-s", self.secret],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def config(self):
        """The public-key file in base64, as the updater's configuration carries it."""
        with open(self.public, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, path):
        """The signature file of `path` in base64, as the manifest carries it."""
        signature = path + ".minisig"
        subprocess.run(["minisign", "-S", "-s", self.secret, "-m", path, "-x", signature, "-t", "timestamp:1\tfile:update"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(signature, "rb") as f:
            text = f.read()
        os.remove(signature)
        return base64.b64encode(text).decode()


class ReleaseServer:
    """latest.json, v<release>/update.json and the release file on 127.0.0.1, each request counted."""

    def __init__(self, routes):
        self.routes = routes
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = server.routes.get(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                # The download asks for byte ranges, so it can resume.
                ranged = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
                if ranged:
                    first = int(ranged[1])
                    last = min(int(ranged[2]) if ranged[2] else len(body) - 1, len(body) - 1)
                    if first > last:
                        self.send_error(416)
                        return
                    self.send_response(206)
                    self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
                    body = body[first:last + 1]
                else:
                    self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def bar_text(s):
    return s.driver.execute_script("const el = document.getElementById('update-bar'); return el && !el.hidden ? el.innerText : '';")


def step_label(s):
    return s.driver.execute_script("const b = document.getElementById('update-bar-step'); return b ? b.innerText : null;")


def program_arguments(s):
    """The command line of the program the driver started (its only child)."""
    pid = s.driver.service.process.pid
    with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
        children = [int(p) for p in f.read().split()]
    assert len(children) == 1, children
    with open(f"/proc/{children[0]}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]


class UpdatesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tovel-e2e-update-")
        self.release = newer_release()
        self.key = SigningKey(os.path.join(self.dir, "key"))
        self.ran = os.path.join(self.dir, "ran")
        # The new release is a script that records how it was started.
        self.file = f"#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$APPIMAGE\" > '{self.ran}'\n".encode()
        self.signed = os.path.join(self.dir, "release.bin")
        with open(self.signed, "wb") as f:
            f.write(self.file)
        self.name = f"Tovel_{self.release}_x86_64.AppImage"
        self.server = ReleaseServer({})
        self.appimage = os.path.join(self.dir, "app", "Tovel.AppImage")
        os.makedirs(os.path.dirname(self.appimage))
        with open(self.appimage, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho the running release\n")
        os.chmod(self.appimage, 0o755)

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, signature):
        manifest = {"version": self.release, "platforms": {PLATFORM: {
            "url": f"{self.server.origin}/v{self.release}/{self.name}", "size": len(self.file),
            "sha256": hashlib.sha256(self.file).hexdigest(), "signature": signature}}}
        self.server.routes.update({
            "/latest.json": json.dumps({"version": self.release, "schema": 1}).encode(),
            f"/v{self.release}/update.json": json.dumps(manifest).encode(),
            f"/v{self.release}/{self.name}": self.file,
        })

    def environment(self):
        return {"APPIMAGE": self.appimage, "TOVEL_TEST_UPDATE_ORIGIN": self.server.origin,
                "TOVEL_TEST_UPDATE_KEY": self.key.config(), "TOVEL_TEST_PACKAGING": "appimage"}

    def test_download_install_and_restart_from_the_status_bar(self):
        self.serve(self.key.sign(self.signed))
        with tovel_session(BINARY, env=self.environment()) as s:
            s.wait_for(lambda: f"Tovel {self.release} is available" in bar_text(s), timeout=40,
                       message="the status bar never offered the release")
            self.assertEqual(step_label(s), "Download")
            s.driver.find_element(By.ID, "update-bar-step").click()
            s.wait_for(lambda: step_label(s) == "Install", timeout=40, message="Install was never offered")
            self.assertIn(f"/v{self.release}/{self.name}", self.server.requests)
            # Settings → Updates shows the same step.
            s.driver.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: s.text("#update-step") == "Install")
            s.driver.find_element(By.ID, "settings-close").click()

            s.driver.find_element(By.ID, "update-bar-step").click()
            s.wait_for(lambda: step_label(s) == "Restart", timeout=40, message="Restart was never offered")
            with open(self.appimage, "rb") as f:
                self.assertEqual(f.read(), self.file, "the AppImage does not hold the served release")

            arguments = program_arguments(s)
            try:
                s.driver.find_element(By.ID, "update-bar-step").click()
            except WebDriverException:
                pass  # the program may be gone before the click is answered
            deadline = time.monotonic() + 30
            while not os.path.exists(self.ran) and time.monotonic() < deadline:
                time.sleep(0.1)
            with open(self.ran, encoding="utf-8") as f:
                self.assertEqual(f.read(), " ".join(arguments[1:]) + "|" + self.appimage + "\n")
            self.assertTrue(os.path.exists(os.path.join(s.data, "instance.restart")))

    def test_a_file_signed_by_another_key_is_refused_as_suspect(self):
        other = SigningKey(os.path.join(self.dir, "other"))
        self.serve(other.sign(self.signed))
        with tovel_session(BINARY, env=self.environment()) as s:
            s.wait_for(lambda: step_label(s) == "Download", timeout=40, message="the status bar never offered the release")
            s.driver.find_element(By.ID, "update-bar-step").click()
            s.wait_for(lambda: f"Update to {self.release} failed" in bar_text(s), timeout=40,
                       message="the refusal never reached the status bar")
            self.assertIsNone(step_label(s), "a suspect file was offered again")
            s.driver.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: "suspect" in s.text("#update-suspect"))
            self.assertIn("not signed by Tovel", s.text("#update-offer"))
            self.assertNotIn("Try again", s.text("#settings-update-status"))
            with open(self.appimage, encoding="utf-8") as f:
                self.assertEqual(f.read(), "#!/bin/sh\necho the running release\n")
            updates = os.path.join(s.home, "xdg-cache", "tovel", "updates")
            self.assertFalse(os.path.exists(os.path.join(updates, self.name)), "the rejected file was kept")


if __name__ == "__main__":
    unittest.main(verbosity=2)
