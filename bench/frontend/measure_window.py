"""Measures the window's budgets in the real program under WebDriver (run under Xvfb):

- the compressed size of what the page loads at start (bundle and style sheets), against 600 KB, and
  of the chunk it loads on the first export;
- program start to the editor showing the last open note, against 1 s;
- the time from one typed character to the next painted frame, in a 1 MB and a 5 MB note against a
  1 KB one and against two painted frames with nothing typed (the floor), with the frames over 50 ms.

Usage: xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/frontend/measure_window.py build [--starts N]

With --starts N only the start is measured: N plain starts (no driver), each with the program's
start-up trace on, and the medians of its stages, page files and the commands the page waited on.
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
import re  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402

from tovel_driver import program_environment, program_log, tovel_session  # noqa: E402

args = [a for a in sys.argv[1:]]
starts_only = None
if "--starts" in args:
    i = args.index("--starts")
    starts_only = int(args[i + 1])
    del args[i:i + 2]
build = os.path.abspath(args[0] if args else "build")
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


def start_epoch_ms(pid):
    """When process `pid` started, in ms since the epoch. /proc gives the start in clock ticks after
    boot (10 ms ticks); the boot clock read now places it on the wall clock. (The boot time of
    /proc/stat is cut to whole seconds: a start placed by it is up to 1 s early.)"""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    since_boot = int(fields[19]) / os.sysconf("SC_CLK_TCK")
    return (time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - since_boot)) * 1000


def process_start_epoch_ms(binary, home):
    """When the program of this session started."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if argv[0].decode() != binary:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            return start_epoch_ms(pid)
        except (OSError, UnicodeDecodeError, IndexError):
            continue
    raise RuntimeError("the program's process was not found")


# The program's start-up trace (debug records, off by default) and each call's time in the core.
TRACE_LOG = "info,tovel::startup=debug,tovel::shell::ipc=debug"
FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def _stamp_ms(line):
    stamp = line.split()[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp() * 1000


def _fields(line):
    return {k: v.strip('"') for k, v in FIELD.findall(line.split(": ", 1)[1] if ": " in line else line)}


def start_trace(lines, started):
    """The stages, page files and calls of one start, each in ms from the process's start."""
    trace = {"stages": {}, "files": {}, "calls": []}
    for line in lines:
        if "tovel::startup:" in line and "start-up stage" in line:
            f = _fields(line)
            trace["stages"].setdefault(f["stage"], _stamp_ms(line) - started)
        elif "tovel::startup:" in line and "served a page file" in line:
            f = _fields(line)
            trace["files"].setdefault(f["path"], (_stamp_ms(line) - started, float(f["ms"])))
        elif "tovel::shell::ipc:" in line and "answered a call" in line:
            f = _fields(line)
            answered = _stamp_ms(line) - started
            trace["calls"].append((f["command"], answered - float(f["to_page_ms"]), float(f["in_core_ms"]), answered))
    return trace


def plain_start_ms(binary, home, log_level="info"):
    """Starts the program as a user does (no driver) and answers the time from its process's start
    to the log line the window writes when the last note is in the editor, with the start's trace
    (empty unless `log_level` turns it on)."""
    marker = "the window shows the last note"
    skip = len(program_log(home))
    env = {**os.environ, **program_environment(home), "TOVEL_LOG": log_level}
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        started = start_epoch_ms(proc.pid)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            lines = program_log(home)[skip:].splitlines()
            shown = [line for line in lines if marker in line]
            if shown:
                upto = lines.index(shown[0]) + 1
                return _stamp_ms(shown[0]) - started, start_trace(lines[:upto], started)
            time.sleep(0.02)
        raise RuntimeError("the window never showed the last note")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def print_breakdown(traces):
    """Medians over the starts: each stage, each page file and each call the page made before the
    last note was shown (calls by their order of arrival)."""
    med = statistics.median

    def names(kind):
        """Every name of `kind` some start saw, in the order they were first seen."""
        return list(dict.fromkeys(name for t in traces for name in t[kind]))

    stages = names("stages")
    print("  stage (ms from the process's start, median):")
    for name in stages:
        values = [t["stages"][name] for t in traces if name in t["stages"]]
        print(f"    {med(values):7.0f}  {name}")
    files = names("files")
    print("  page files (served at, ms to serve):")
    for name in files:
        values = [t["files"][name] for t in traces if name in t["files"]]
        print(f"    {med(v[0] for v in values):7.0f}  {med(v[1] for v in values):6.1f} ms  {name}")
    print("  calls (received at → answered at, ms in the core):")
    count = max(len(t["calls"]) for t in traces)
    for i in range(count):
        rows = [t["calls"][i] for t in traces if len(t["calls"]) > i]
        names = sorted({r[0] for r in rows})
        print(f"    {med(r[1] for r in rows):7.0f} → {med(r[3] for r in rows):7.0f}  {med(r[2] for r in rows):6.1f} ms  "
              f"{'/'.join(names)}")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# Loaded on the first export only, not at start: reported beside the start bundle, outside its budget.
LATER_CHUNKS = {"export-renderers.js", "emoji.json"}


def bundle_sizes():
    """(what the page loads at start, the chunks it loads later), gzip -9 bytes each."""
    start = later = 0
    folder = os.path.join(build, "frontend")
    for root, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                size = len(gzip.compress(f.read(), 9))
            if name in LATER_CHUNKS:
                later += size
            else:
                start += size
    return start, later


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
    """(median, max, frames over 50 ms) of typed character to painted frame."""
    open_note(s, rel)
    s.driver.set_script_timeout(max(30, count * 2))  # a slow frame must be measured, not cut off
    samples = s.driver.execute_async_script(TYPE_AND_PAINT, count)
    return statistics.median(samples), max(samples), sum(1 for v in samples if v > 50)


def measure_starts(home, vault, count):
    """Plain starts only, each traced; the vault is opened and its small note left open first."""
    with tovel_session(binary, home) as s:
        open_vault(s, vault)
        open_note(s, "Small.md")
        time.sleep(1.5)  # the session file is written after the note opens
    before = load_average()
    runs = [plain_start_ms(binary, home, TRACE_LOG) for _ in range(count)]
    after = load_average()
    times = [r[0] for r in runs]
    print(f"load average (1, 5, 15 min) before {before}, after {after}; {os.cpu_count()} CPUs")
    print(f"start to the last note, plain start with the trace on, {count} runs: best {min(times):.0f} ms, "
          f"median {statistics.median(times):.0f} ms, worst {max(times):.0f} ms (budget 1000 ms)")
    print_breakdown([r[1] for r in runs])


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
        # An outline of 5 MB with headings, nesting and tasks, as the live rendering meets it.
        block = ("## A section\n\n- a parent with **bold** and ==highlight== #tag\n  - a child [[link]]\n"
                 "    - a grandchild `code`\n- [ ] a task ⏱ 1h [due:: 2027-01-01]\n\n")
        with open(os.path.join(vault, "Huge.md"), "w") as f:
            f.write(block * (5 * 1024 * 1024 // len(block)))
        if starts_only:
            measure_starts(home, vault, starts_only)
            return
        with tovel_session(binary, home) as s:
            open_vault(s, vault)
            small = typing_ms(s, "Small.md")
            large = typing_ms(s, "Large.md")
            huge = typing_ms(s, "Huge.md", 60)
            open_note(s, "Small.md")
            time.sleep(1.5)  # the session file is written after the note opens
            floor = s.driver.execute_async_script(PAINT_ONLY, 40)
        # The typing figures first, each beside the floor measured in the same session.
        print(f"two painted frames with nothing typed (the floor): median {statistics.median(floor):.1f} ms")
        floor_ms = statistics.median(floor)
        print(f"typed character to painted frame: 1 KB note median {small[0]:.1f} ms (max {small[1]:.1f}); "
              f"1 MB note median {large[0]:.1f} ms (max {large[1]:.1f})")
        print(f"typed character to painted frame, 5 MB outline, 60 keys: median {huge[0]:.1f} ms "
              f"({huge[0] / floor_ms:.2f}x the floor of {floor_ms:.1f} ms; goal 1.2x), max {huge[1]:.1f} ms, "
              f"{huge[2]} frames over 50 ms (goal none)")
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
        plain = [plain_start_ms(binary, home)[0] for _ in range(5)]
        start, later = bundle_sizes()
        print(f"bundle (gzip -9 of the page's files at start): {start / 1024:.0f} KB (budget 600 KB); "
              f"loaded on the first export: {later / 1024:.0f} KB")
        print(f"start to the last note under the driver: best {min(starts) * 1000:.0f} ms, "
              f"median {statistics.median(starts) * 1000:.0f} ms (budget 1000 ms; from the process's start, 10 ms ticks), of which the page's own "
              f"work from its load: median {statistics.median(page_parts):.0f} ms")
        print(f"start to the last note, started as a user does (no driver): best {min(plain):.0f} ms, "
              f"median {statistics.median(plain):.0f} ms (budget 1000 ms)")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
