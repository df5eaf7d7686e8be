"""The real program started without WebDriver, for tests that must outlive what a WebDriver session
survives (the page's process ending) or that read the program's processes: its log lines are
gathered as they come."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from tovel_driver import program_environment

ANSI = re.compile(r"\x1b\[[0-9;]*m")


class Program:
    """The program run in its own home with the debug log on; `env` adds to its environment and a
    value of None takes a variable out."""

    def __init__(self, binary, env=None):
        self.home = tempfile.mkdtemp(prefix="tovel-plain-")
        full = {**os.environ, **program_environment(self.home), "TOVEL_LOG": "debug"}
        for key, value in (env or {}).items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = value
        self.process = subprocess.Popen([binary], env=full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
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

    def answered(self, command):
        """Whether the page's call of `command` was answered."""
        return any("answered a call" in line and f"command={command}" in line for line in self.log())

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

    @staticmethod
    def environment_of(pid):
        with open(f"/proc/{pid}/environ", "rb") as f:
            pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
        return {k.decode("utf-8", "replace"): v.decode("utf-8", "replace") for k, v in pairs}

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
