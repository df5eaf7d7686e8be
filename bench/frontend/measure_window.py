"""Measures the window's budgets in the real program under WebDriver (run under Xvfb):

- the compressed size of what the page loads (bundle and style sheets), against 600 KB;
- program start to the editor showing the last open note, against 1 s;
- the time from one typed character to the next painted frame, in a 1 MB note against a 1 KB one.

Usage: xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/frontend/measure_window.py build
"""
import gzip
import os
import shutil
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e"))
from selenium.webdriver.common.by import By  # noqa: E402
import datetime  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402

from tovel_driver import program_environment, tovel_session  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
binary = os.path.join(build, "tovel")

# Typing one character at the end of the note and waiting for the frame that shows it.
# Two frames with nothing typed: the floor the typing figures stand on.
PAINT_ONLY = """
const done = arguments[arguments.length - 1];
const samples = [];
let left = arguments[0];
function one() {
  const t0 = performance.now();
  requestAnimationFrame(() => requestAnimationFrame(() => {
    samples.push(performance.now() - t0);
    if (--left > 0) setTimeout(one, 20); else done(samples);
  }));
}
one();
"""

TYPE_AND_PAINT = """
const done = arguments[arguments.length - 1];
const content = document.querySelector('#editor .cm-content');
content.focus();
const samples = [];
const sel = window.getSelection();
sel.selectAllChildren(content);
sel.collapseToEnd();
let left = arguments[0];
function one() {
  const t0 = performance.now();
  document.execCommand('insertText', false, 'x');
  requestAnimationFrame(() => requestAnimationFrame(() => {
    samples.push(performance.now() - t0);
    if (--left > 0) setTimeout(one, 20); else done(samples);
  }));
}
one();
"""


def process_start_epoch_ms(binary, home):
    """When the program of this session started, from /proc (clock ticks since boot)."""
    with open("/proc/stat") as f:
        boot = next(int(l.split()[1]) for l in f if l.startswith("btime"))
    ticks = os.sysconf("SC_CLK_TCK")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if argv[0].decode() != binary:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (boot + int(fields[19]) / ticks) * 1000
        except (OSError, UnicodeDecodeError, IndexError):
            continue
    raise RuntimeError("the program's process was not found")


def plain_start_ms(binary, home):
    """Starts the program as a user does (no driver) and answers the time from its process's start
    to the log line the window writes when the last note is in the editor."""
    log_dir = os.path.join(home, "state")
    marker = "the window shows the last note"

    def logged_lines():
        text = ""
        if os.path.isdir(log_dir):
            for name in sorted(os.listdir(log_dir)):
                if name.endswith(".log"):
                    with open(os.path.join(log_dir, name), encoding="utf-8", errors="replace") as f:
                        text += f.read()
        return [line for line in text.splitlines() if marker in line]

    before = len(logged_lines())
    proc = subprocess.Popen([binary], env={**os.environ, **program_environment(home)},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/stat") as f:
            boot = next(int(l.split()[1]) for l in f if l.startswith("btime"))
        started = (boot + int(fields[19]) / os.sysconf("SC_CLK_TCK")) * 1000
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            lines = logged_lines()
            if len(lines) > before:
                stamp = lines[-1].split()[0].rstrip("Z")
                shown = datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp() * 1000
                return shown - started
            time.sleep(0.02)
        raise RuntimeError("the window never showed the last note")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def bundle_size():
    total = 0
    folder = os.path.join(build, "frontend")
    for root, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                total += len(gzip.compress(f.read(), 9))
    return total


def open_vault(s, vault):
    d = s.driver
    s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed())
    d.find_element(By.ID, "vault-path").send_keys(vault)
    d.find_element(By.ID, "vault-open-folder").click()
    s.wait_for(lambda: "Small" in s.text("#tree"))


def open_note(s, rel):
    s.driver.execute_script(f"document.querySelector('.tree-note[data-path=\"{rel}\"] .tree-open').click();")
    s.wait_for(lambda: s.text("#note-path") == rel, timeout=60)


def typing_ms(s, rel, count=40):
    open_note(s, rel)
    samples = s.driver.execute_async_script(TYPE_AND_PAINT, count)
    return statistics.median(samples), max(samples)


def main():
    home = tempfile.mkdtemp(prefix="tovel-measure-")
    try:
        vault = os.path.join(home, "Notes")
        os.makedirs(vault)
        line = "- a line of an outline with **some** [[links]] and `code` in it\n"
        with open(os.path.join(vault, "Small.md"), "w") as f:
            f.write(line * (1024 // len(line)))
        with open(os.path.join(vault, "Large.md"), "w") as f:
            f.write(line * (1024 * 1024 // len(line)))
        with tovel_session(binary, home) as s:
            open_vault(s, vault)
            small = typing_ms(s, "Small.md")
            large = typing_ms(s, "Large.md")
            open_note(s, "Small.md")
            time.sleep(1.5)  # the session file is written after the note opens
            floor = s.driver.execute_async_script(PAINT_ONLY, 40)
        starts = []
        page_parts = []
        for _ in range(5):
            with tovel_session(binary, home) as s:
                s.wait_for(lambda: s.text("#note-path") == "Small.md", timeout=30)
                shown = s.driver.execute_script(
                    "const m = performance.getEntriesByName('tovel-last-note-shown')[0];"
                    "return m ? [performance.timeOrigin, performance.timeOrigin + m.startTime] : null;")
                started = process_start_epoch_ms(binary, home)
                starts.append((shown[1] - started) / 1000)
                page_parts.append(shown[1] - shown[0])
        plain = [plain_start_ms(binary, home) for _ in range(5)]
        print(f"bundle (gzip -9 of the page's files): {bundle_size() / 1024:.0f} KB (budget 600 KB)")
        print(f"start to the last note under the driver: best {min(starts) * 1000:.0f} ms, "
              f"median {statistics.median(starts) * 1000:.0f} ms (budget 1000 ms; from the process's start, 10 ms ticks), of which the page's own "
              f"work from its load: median {statistics.median(page_parts):.0f} ms")
        print(f"start to the last note, started as a user does (no driver): best {min(plain):.0f} ms, "
              f"median {statistics.median(plain):.0f} ms (budget 1000 ms)")
        print(f"two painted frames with nothing typed (the floor): median {statistics.median(floor):.1f} ms")
        print(f"typed character to painted frame: 1 KB note median {small[0]:.1f} ms (max {small[1]:.1f}); "
              f"1 MB note median {large[0]:.1f} ms (max {large[1]:.1f})")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
