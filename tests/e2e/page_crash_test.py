"""End to end: the window's page process ending under it (a crash) loads the page again, and a page
that keeps ending is given up with a dialog instead of a reload loop.

WebDriver drops its session when the page's process ends, so this test starts the program itself and
reads what happened from its debug log."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tovel_driver import program_environment  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
ANSI = re.compile(r"\x1b\[[0-9;]*m")
RELOADING = "the window's page ended; loading it again"
GIVING_UP = "the window's page keeps ending; not loading it again"


class Program:
    """The program run in its own home, its log lines gathered as they come."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tovel-crash-")
        env = {**os.environ, **program_environment(self.home), "TOVEL_LOG": "debug"}
        self.process = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self.lock:
                self.lines.append(ANSI.sub("", raw.decode("utf-8", "replace")))

    def log(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, predicate, message, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            if self.process.poll() is not None:
                raise AssertionError(f"{message}: the program ended ({self.process.returncode})")
            time.sleep(0.1)
        raise AssertionError(f"{message}\n" + "".join(self.log()[-40:]))

    def page_processes(self):
        pid = self.process.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            return []
        found = []
        for child in children:
            try:
                with open(f"/proc/{child}/comm", encoding="utf-8") as f:
                    if f.read().startswith("WebKitWebProces"):
                        found.append(child)
            except OSError:
                pass
        return found

    def calls_after(self, marker_count, command):
        """Whether `command` was answered after the `marker_count`-th reload line."""
        seen = 0
        for line in self.log():
            if RELOADING in line:
                seen += 1
            elif seen >= marker_count and "answered a call" in line and f"command={command}" in line:
                return True
        return False

    def count(self, text):
        return sum(text in line for line in self.log())

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class PageCrashTest(unittest.TestCase):
    def test_a_crashed_page_loads_again_and_a_page_that_keeps_crashing_is_given_up(self):
        program = Program()
        try:
            program.wait_for(lambda: any("answered a call" in l and "command=list_vaults" in l for l in program.log()),
                             "the page never asked for the vaults")
            for crash in range(1, 4):
                [page] = program.page_processes()
                os.kill(page, signal.SIGKILL)
                program.wait_for(lambda: program.count(RELOADING) == crash, f"crash {crash} was not noticed")
                # The page is back when it boots again: a new page process asks the core for its vaults.
                program.wait_for(lambda: program.calls_after(crash, "list_vaults"),
                                 f"the page did not come back after crash {crash}")
                self.assertNotIn(page, program.page_processes())
            # A fourth end within the minute: no reload, the program stays up with its dialog.
            [page] = program.page_processes()
            os.kill(page, signal.SIGKILL)
            program.wait_for(lambda: program.count(GIVING_UP) == 1, "the fourth crash was not given up")
            time.sleep(2)
            self.assertEqual(program.count(RELOADING), 3)
            self.assertEqual(program.page_processes(), [])
            self.assertIsNone(program.process.poll(), "the program ended without its dialog being answered")
        finally:
            program.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
