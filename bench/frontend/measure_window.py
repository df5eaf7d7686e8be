"""Measures the window's budgets in the real program under WebDriver (run under Xvfb):

- the compressed size of what the page loads at start (bundle and style sheets), against 600 KB, and
  of the chunk it loads on the first export;
- program start to the editor showing the last open note, against 1 s;
- the time from one typed character to the next painted frame, in a 1 MB and a 5 MB note against a
  1 KB one and against two painted frames with nothing typed (the floor), with the frames over 50 ms,
  the 5 MB outline beside the same blocks in 16 KB (what its length alone costs a key), and a
  character typed into a plain editable block with no editor (what the engine takes for any key).

Usage: xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/frontend/measure_window.py build [--starts N]
       [--typing] [--memory]

With --typing only the typing figures are measured (each beside the floor of the same session); with
--memory only the web process's memory around opening and closing a 5 MB note in a 10-note vault:
its proportional size, and beside it the pages it wrote, which other programs' processes mapping the
same libraries do not move; then the same in a second session that first shows and closes the same
blocks in 16 KB, whose rounds are measured against the size with those blocks once drawn.
With --breakdown as well, the 5 MB note is typed in once more with the editor's own timings on, and
where a key's time went is printed (the editor's update, its layout pass, the pieces of both, and
the rest, the engine's own style, layout and paint).

With --features only the 5 MB outline's typing is measured, with all of the editor's features on,
with each switched off alone (the live rendering, the fold arrows, line wrapping, the syntax's
token classes, completions, tables, maths, embeds, the primary selection, spell checking), with every one of them
off, and with a style rule that tests what the editor's content holds (":has()") put in; 4 rounds,
the settings in a turned order each round, beside the floor measured in each round.

With --starts N only the start is measured: N plain starts (no driver), each with the program's
start-up trace on, and the medians of its stages, page files and the commands the page waited on.

With --large only the large-vault figures are measured, each beside the same in a 10-note vault (its
floor), every folder expanded: a folder toggle and opening a note (click to the painted frame), the
start to the last open note, and the web process's memory before a 5 MB note is opened and after it
is closed again.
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
large_only = "--large" in args
if large_only:
    args.remove("--large")
breakdown = "--breakdown" in args
if breakdown:
    args.remove("--breakdown")
features_only = "--features" in args
if features_only:
    args.remove("--features")
typing_only = "--typing" in args
if typing_only:
    args.remove("--typing")
memory_only = "--memory" in args
if memory_only:
    args.remove("--memory")
starts_only = None
if "--starts" in args:
    i = args.index("--starts")
    starts_only = int(args[i + 1])
    del args[i:i + 2]
build = os.path.abspath(args[0] if args else "build")
binary = os.path.join(build, "tovel")

# Typing one character at the end of what the editor has drawn (the lines in view of a note just
# opened, not the end of a long note) and waiting for the frame that shows it.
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

# One character typed into a plain editable block of the page (no editor: the engine's own input,
# layout and paint of one typed character, as many lines of the same text in view as the editor
# draws), to the second painted frame: what any key costs at least, beside the floor above.
PLAIN_KEY = """
const done = arguments[arguments.length - 1];
const host = document.createElement('div');
host.contentEditable = 'true';
host.style.cssText = 'position: fixed; inset: 0; z-index: 1000; overflow: auto; white-space: pre-wrap; padding: 24px; '
  + 'background: var(--bg); color: var(--fg); font-family: var(--editor-font); font-size: var(--editor-font-size); '
  + 'line-height: var(--editor-line-height);';
for (let i = 0; i < 60; i++) {
  const line = document.createElement('div');
  line.textContent = '- a parent with bold and highlight #tag, a child link and a grandchild code ' + i;
  host.append(line);
}
document.body.append(host);
host.focus();
const sel = window.getSelection();
sel.selectAllChildren(host);
sel.collapseToEnd();
const samples = [];
let left = arguments[0];
function one() {
  const t0 = performance.now();
  document.execCommand('insertText', false, 'x');
  requestAnimationFrame(() => requestAnimationFrame(() => {
    samples.push(performance.now() - t0);
    if (--left > 0) setTimeout(one, 20); else { host.remove(); done(samples); }
  }));
}
requestAnimationFrame(() => requestAnimationFrame(one));
"""

# The caret at the end of what the editor has drawn, and the samples' list and count. The drawn lines
# run on below the window: the caret is scrolled into view and the keys start once that scroll is
# drawn, or the first keys' frames hold the scroll and the lines it brings in, not typing.
CARET_AT_DRAWN_END = """
const done = arguments[arguments.length - 1];
const content = document.querySelector('#editor .cm-content');
const view = content.cmTile.root.view;
view.focus();
view.dispatch({ selection: { anchor: view.viewport.to }, scrollIntoView: true });
const samples = [];
let left = arguments[0];
const start = (first) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(first)));
"""

TYPE_AND_PAINT = CARET_AT_DRAWN_END + """function one() {
  const t0 = performance.now();
  document.execCommand('insertText', false, 'x');
  requestAnimationFrame(() => requestAnimationFrame(() => {
    samples.push(performance.now() - t0);
    if (--left > 0) setTimeout(one, 20); else done(samples);
  }));
}
start(one);
"""

# As TYPE_AND_PAINT, with the editor's timings on: per key, [to the first frame, to the second, the
# editor's timed work of that key by name].
TYPE_AND_PAINT_TIMED = CARET_AT_DRAWN_END + """globalThis.tovelTiming = {};
const snapshot = () => Object.fromEntries(Object.entries(globalThis.tovelTiming).map(([k, v]) => [k, v.ms]));
function one() {
  const before = snapshot();
  const t0 = performance.now();
  document.execCommand('insertText', false, 'x');
  requestAnimationFrame(() => {
    const t1 = performance.now() - t0;
    requestAnimationFrame(() => {
      const t2 = performance.now() - t0;
      setTimeout(() => {
        const after = snapshot();
        const work = {};
        for (const k of Object.keys(after)) work[k] = after[k] - (before[k] || 0);
        samples.push([t1, t2, work]);
        if (--left > 0) setTimeout(one, 20); else { delete globalThis.tovelTiming; done(samples); }
      }, 0);
    });
  });
}
start(one);
"""


def print_breakdown_of_keys(samples):
    """Where the keys' time went: the frames as medians; each piece of work as its mean over the keys
    (the page's clock counts whole milliseconds, so a median of short work says little)."""
    med = statistics.median
    print(f"where a key's time went, 5 MB outline, {len(samples)} keys with the editor's timings on:")
    print(f"  to the first frame median {med(s[0] for s in samples):.1f} ms, to the second {med(s[1] for s in samples):.1f} ms")
    names = sorted({k for s in samples for k in s[2]}, key=lambda k: -sum(s[2].get(k, 0) for s in samples))
    for name in names:
        values = [s[2].get(name, 0) for s in samples]
        print(f"  {statistics.mean(values):6.2f} ms mean, max {max(values):5.1f}  {name}")


def start_epoch_ms(pid):
    """When process `pid` started, in ms since the epoch. /proc gives the start in clock ticks after
    boot (10 ms ticks); the boot clock read now places it on the wall clock. (The boot time of
    /proc/stat is cut to whole seconds: a start placed by it is up to 1 s early.)"""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    since_boot = int(fields[19]) / os.sysconf("SC_CLK_TCK")
    return (time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - since_boot)) * 1000


def program_pid(binary, home):
    """The process id of the program of this session (its binary, run with this home)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if argv[0].decode() != binary:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            return pid
        except (OSError, UnicodeDecodeError, IndexError):
            continue
    raise RuntimeError("the program's process was not found")


def process_start_epoch_ms(binary, home):
    """When the program of this session started."""
    return start_epoch_ms(program_pid(binary, home))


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


# The editor's text now, kept aside, then the note's row clicked.
OPEN_NOTE = """
const content = document.querySelector('#editor .cm-content');
globalThis.tovelTextBeforeOpen = content ? content.cmTile.root.view.state.doc : null;
document.querySelector(`.tree-note[data-path="${arguments[0]}"] .tree-open`).click();
"""

# Whether the editor shows a text read since OPEN_NOTE (an opened note's text is made anew).
TEXT_READ_AGAIN = """
const content = document.querySelector('#editor .cm-content');
return content !== null && content.cmTile.root.view.state.doc !== globalThis.tovelTextBeforeOpen;
"""


def open_note(s, rel):
    # The note's name alone is no sign that it opened when it is the open note already (the rounds
    # turned round type twice in a row in the same note): its text read again is. Else the first keys
    # land on the note being shown afresh, and their frames hold its drawing instead of a key's.
    s.driver.execute_script(OPEN_NOTE, rel)
    s.wait_for(lambda: s.text("#note-path") == rel and s.driver.execute_script(TEXT_READ_AGAIN), timeout=60)


ROUNDS = 4
KEYS_A_ROUND = 30


def typing_samples(s, rel, count):
    """Typed character to painted frame, `count` keys in `rel` opened for them, in ms."""
    open_note(s, rel)
    s.driver.set_script_timeout(max(30, count * 2))  # a slow frame must be measured, not cut off
    return s.driver.execute_async_script(TYPE_AND_PAINT, count)


def summary(samples):
    """(median, max, frames over 50 ms)."""
    return statistics.median(samples), max(samples), sum(1 for v in samples if v > 50)


def typing_ms(s, rel, count=40):
    """(median, max, frames over 50 ms) of typed character to painted frame."""
    return summary(typing_samples(s, rel, count))


# A style rule that tests what the editor's content holds (":has()"), as an empty note's hint once
# was, put in (true) or taken out again: WebKit looks at such a rule again at every change inside
# the element it tests, so the page must have none; this shows what one costs a key.
HAS_RULE = """
const [on] = arguments;
const sheet = document.styleSheets[0];
if (on) globalThis.tovelHasRule = sheet.insertRule(
  "#editor .cm-content:has(> .cm-line:only-child > br:only-child) > .cm-line::before { content: ''; }", sheet.cssRules.length);
else if (globalThis.tovelHasRule !== undefined) { sheet.deleteRule(globalThis.tovelHasRule); delete globalThis.tovelHasRule; }
return Array.from(document.styleSheets).reduce((n, sh) => {
  try { return n + Array.from(sh.cssRules).filter((r) => r.cssText.includes(':has(')).length; } catch (_) { return n; }
}, 0);
"""

# The editor's features the measurement switches off (the editor's names), and the style rules.
FEATURES = ["live", "arrows", "wrap", "highlight", "completion", "tables", "math", "embeds", "primary", "spellcheck"]
HAS = "+ a :has() rule"


def typing_without(s, rel, off, count):
    """Typing in `rel` opened afresh with the features `off` switched off: the samples."""
    s.driver.execute_script("globalThis.tovelEditorWithout = arguments[0];", [f for f in off if f != HAS])
    rules = s.driver.execute_script(HAS_RULE, HAS in off)
    if rules != (1 if HAS in off else 0):
        raise RuntimeError(f"the page holds {rules} :has() rules")
    try:
        open_note(s, "Small.md")  # the editor's state is made anew when the note opens
        return typing_samples(s, rel, count)
    finally:
        s.driver.execute_script("delete globalThis.tovelEditorWithout;")
        s.driver.execute_script(HAS_RULE, False)


def measure_features(home, vault, rounds=ROUNDS, count=KEYS_A_ROUND):
    """The 5 MB outline's keys with each feature off, the settings in a turned order each round."""
    settings = [[]] + [[f] for f in FEATURES] + [FEATURES, [HAS]]
    samples = {i: [] for i in range(len(settings))}
    floors = []
    before = load_average()
    with tovel_session(binary, home) as s:
        open_vault(s, vault)
        for r in range(rounds):
            order = list(range(len(settings)))
            order = order[r * 3 % len(order):] + order[:r * 3 % len(order)]
            for i in order:
                samples[i] += typing_without(s, "Huge.md", settings[i], count)
            open_note(s, "Small.md")
            time.sleep(1.5)
            floors += s.driver.execute_async_script(PAINT_ONLY, count)
    med = statistics.median
    floor = med(floors)
    print(f"load average (1, 5, 15 min) before {before}, after {load_average()}; {os.cpu_count()} CPUs")
    print(f"two painted frames with nothing typed (the floor), {len(floors)} samples over {rounds} rounds: "
          f"median {floor:.1f} ms")
    every = med(samples[0])
    print(f"typed character to painted frame, 5 MB outline, {rounds} rounds of {count} keys each setting:")
    for i, off in enumerate(settings):
        v = samples[i]
        label = ("everything on" if not off else "all of them off" if len(off) > 1 else off[0] if off[0] == HAS
                 else f"without {off[0]}")
        print(f"  {label:28s} median {med(v):5.1f} ms ({med(v) / floor:.2f}x the floor, {med(v) - every:+5.1f} ms "
              f"beside everything on), max {max(v):6.1f}, {sum(1 for x in v if x > 50)} of {len(v)} over 50 ms")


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


# Clicks a folder's toggle (or a note's name) and answers the ms to the second painted frame after
# the tree (or the editor) shows the change.
CLICK_AND_PAINT = """
const [kind, path, times, first] = arguments;
const done = arguments[arguments.length - 1];
const tree = document.getElementById('tree');
const row = () => document.querySelector(`#tree .tree-row[data-path="${CSS.escape(path)}"]`);
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
async function until(test) {
  while (!test()) await new Promise((r) => setTimeout(r, 0));
}
async function one(i) {
  if (!row()) { tree.scrollTop = 0; await frames(); }
  const t0 = performance.now();
  if (kind === 'toggle') {
    const was = row().querySelector('.tree-toggle').getAttribute('aria-expanded');
    row().querySelector('.tree-toggle').click();
    await until(() => row()?.querySelector('.tree-toggle').getAttribute('aria-expanded') !== was);
  } else {
    const target = path.replace(/[^/]*$/, '') + (i % 2 ? 'note 01.md' : 'note 02.md');
    document.querySelector(`#tree .tree-row[data-path="${CSS.escape(target)}"] .tree-open`).click();
    await until(() => document.getElementById('note-path').textContent === target && !document.getElementById('editor').hidden);
  }
  await frames();
  return performance.now() - t0;
}
(async () => {
  const out = [];
  for (let i = first; i < first + times; i++) { out.push(await one(i)); await new Promise((r) => setTimeout(r, 30)); }
  return out;
})().then(done, (e) => done({ error: String(e) }));
"""

# Opens every folder of the tree, scrolling down through the rows as they are drawn.
EXPAND_ALL = """
const done = arguments[arguments.length - 1];
const tree = document.getElementById('tree');
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
(async () => {
  tree.scrollTop = 0;
  await frames();
  for (let guard = 0; guard < 10000; guard++) {
    const closed = document.querySelector('#tree .tree-toggle[aria-expanded="false"]');
    if (closed) { closed.click(); await frames(); continue; }
    if (tree.scrollTop + tree.clientHeight >= tree.scrollHeight - 1) break;
    tree.scrollTop += tree.clientHeight;
    await frames();
  }
  tree.scrollTop = 0;
  await frames();
  return document.querySelectorAll('#tree .tree-toggle[aria-expanded="false"]').length;
})().then(done, (e) => done(String(e)));
"""


def web_process_sizes(home):
    """The web process of the program of this session, in kB: its proportional set size, the pages no
    other process shares, and of these the ones it wrote (its heaps). The first two move with how many
    other processes of the machine map the same libraries (another program's web process starting or
    ending moves them by tens of megabytes, the library's pages then shared); the written ones do not."""
    program = program_pid(binary, home)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            if fields[1] == program and name.startswith("WebKitWebProces"):
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    sizes = {p[0]: int(p[1]) for p in (line.split() for line in f) if len(p) >= 2 and p[1].isdigit()}
                return {"pss": sizes["Pss:"], "private": sizes["Private_Clean:"] + sizes["Private_Dirty:"],
                        "dirty": sizes["Private_Dirty:"]}
        except (OSError, IndexError):
            continue
    raise RuntimeError("the web process was not found")


def web_process_kb(home, private=False):
    """The proportional set size (kB) of the web process of the program of this session, or with
    `private` its own pages."""
    return web_process_sizes(home)["private" if private else "pss"]


def write_vault(vault, folders, per_folder):
    """A vault of `folders` folders of `per_folder` notes each, plus the 5 MB outline at its top."""
    for f in range(folders):
        folder = os.path.join(vault, f"folder {f:02d}")
        os.makedirs(folder, exist_ok=True)
        for n in range(per_folder):
            with open(os.path.join(folder, f"note {n:02d}.md"), "w") as out:
                out.write(f"# Note {f} {n}\n\n- a line with [[note {(n + 1) % per_folder:02d}]] and #tag{n % 7}\n"
                          f"- the word w{f}x{n}\n")
    block = ("## A section\n\n- a parent with **bold** and ==highlight== #tag\n  - a child [[link]]\n"
             "    - a grandchild `code`\n- [ ] a task [due:: 2027-01-01]\n\n")
    with open(os.path.join(vault, "Huge.md"), "w") as out:
        out.write(block * (5 * 1024 * 1024 // len(block)))


SAMPLES = 20
FIRST_NOTE = "folder 00/note 00.md"


def open_large_vault(s, vault, label):
    """Opens the vault, every folder of it, and its first note (the first index of the run is made
    then, so the samples after it are of opens alone)."""
    d = s.driver
    s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed())
    d.find_element(By.ID, "vault-path").send_keys(vault)
    d.find_element(By.ID, "vault-open-folder").click()
    s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#tree .tree-row"), timeout=60)
    d.set_script_timeout(300)
    left_closed = d.execute_async_script(EXPAND_ALL)
    if left_closed:
        raise RuntimeError(f"{label}: {left_closed} folders stayed closed")
    open_note(s, FIRST_NOTE)


def click_sample(s, kind, path, i):
    """One click to painted frame, in ms."""
    values = s.driver.execute_async_script(CLICK_AND_PAINT, kind, path, 1, i)
    if isinstance(values, dict):
        raise RuntimeError(f"{kind}: {values['error']}")
    return values[0]


SETTLE_S = 30


def memory_around_huge(s, home, rel="Huge.md"):
    """The web process's size with a small note open, with the 5 MB note (or `rel`) open in a tab of
    its own, and after that tab is closed (3 s and 13 s after, and the least in the 30 s after: the
    page may collect meanwhile)."""
    d = s.driver
    out = {}
    open_note(s, FIRST_NOTE)
    time.sleep(3)
    before = web_process_sizes(home)
    out["mem_before"], out["private_before"], out["dirty_before"] = before["pss"], before["private"], before["dirty"]
    row = f'#tree .tree-row[data-path="{rel}"]'
    d.execute_script("document.querySelector(arguments[0]) || "
                     "(document.getElementById('tree').scrollTop = document.getElementById('tree').scrollHeight);", row)
    s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, row))
    d.execute_script("document.querySelector(arguments[0] + ' .tree-open')"
                     ".dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}));", row)
    s.wait_for(lambda: s.text("#note-path") == rel, timeout=60)
    time.sleep(2)
    out["mem_open"] = web_process_kb(home)
    d.execute_script("document.querySelector('#panes .tab.active .tab-close').click();")
    s.wait_for(lambda: s.text("#note-path") == FIRST_NOTE, timeout=30)
    # The page cannot ask for a collection: the size is read each second for 30 s, as the engine
    # collects when it chooses.
    closed = time.monotonic()
    sizes = []
    while time.monotonic() - closed < SETTLE_S:
        time.sleep(1)
        sizes.append((time.monotonic() - closed, web_process_sizes(home)))
    out["private_after"] = web_process_kb(home, private=True)
    out["mem_after"] = next(kb["pss"] for t, kb in sizes if t >= 3)
    out["mem_later"] = next(kb["pss"] for t, kb in sizes if t >= 13)
    out["mem_settled"], out["settled_s"] = min((kb["pss"], t) for t, kb in sizes)
    out["dirty_settled"], out["dirty_settled_s"] = min((kb["dirty"], t) for t, kb in sizes)
    return out


def leave_first_note_open(s, home):
    """The first note open and the session file naming it, for the starts."""
    d = s.driver
    d.execute_script("document.getElementById('tree').scrollTop = 0;")
    s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, f'#tree .tree-row[data-path="{FIRST_NOTE}"]'))
    open_note(s, FIRST_NOTE)
    # The session file is written after the note opens, once the commands before it are done.
    session = os.path.join(home, "state", "session.json")
    s.wait_for(lambda: os.path.exists(session) and FIRST_NOTE in open(session, encoding="utf-8").read(), timeout=120,
               message="the session never named the open note")


def measure_large():
    """Both vaults open at once, each in a program of its own, their samples taken in turn, so that
    the machine's load weighs on both alike."""
    sizes = {"small": (2, 5), "large": (40, 50)}
    homes = {k: tempfile.mkdtemp(prefix="tovel-measure-") for k in sizes}
    figures = {k: {"open": [], "toggle": []} for k in sizes}
    try:
        for k, (folders, per_folder) in sizes.items():
            write_vault(os.path.join(homes[k], "Notes"), folders, per_folder)
            figures[k]["rows"] = folders * (per_folder + 1) + 1
        before = load_average()
        with tovel_session(binary, homes["small"]) as small, tovel_session(binary, homes["large"]) as large:
            sessions = {"small": small, "large": large}
            for k, s in sessions.items():
                open_large_vault(s, os.path.join(homes[k], "Notes"), k)
            time.sleep(1)
            for i in range(SAMPLES):
                for k, s in sessions.items():
                    figures[k]["open"].append(click_sample(s, "open", FIRST_NOTE, i))
            for i in range(SAMPLES):
                for k, s in sessions.items():
                    figures[k]["toggle"].append(click_sample(s, "toggle", "folder 00", i))
            for k, s in sessions.items():
                figures[k]["drawn_rows"] = s.driver.execute_script("return document.querySelectorAll('#tree .tree-row').length;")
                figures[k].update(memory_around_huge(s, homes[k]))
                leave_first_note_open(s, homes[k])
        for k in sizes:
            figures[k]["starts"] = []
            figures[k]["traces"] = []
        for _ in range(5):
            for k in sizes:
                ms, trace = plain_start_ms(binary, homes[k], TRACE_LOG)
                figures[k]["starts"].append(ms)
                figures[k]["traces"].append(trace)
    finally:
        for home in homes.values():
            shutil.rmtree(home, ignore_errors=True)
    small, large = figures["small"], figures["large"]
    print(f"load average (1, 5, 15 min) before {before}, after {load_average()}; {os.cpu_count()} CPUs")
    print(f"rows drawn: {small['drawn_rows']} of {small['rows']} (10 notes), {large['drawn_rows']} of {large['rows']} "
          f"(2,000 notes, every folder open)")
    for name, what in (("toggle", "folder toggle"), ("open", "opening a note")):
        a, b = statistics.median(large[name]), statistics.median(small[name])
        print(f"{what}, click to painted frame, median of {SAMPLES}, the two vaults in turn: 2,000 notes {a:.1f} ms "
              f"(max {max(large[name]):.1f}) beside 10 notes {b:.1f} ms (max {max(small[name]):.1f}): {a / b:.2f}x "
              f"(goal at most 1.5x and under 150 ms)")
    s_small = statistics.median(small["starts"])
    s_large = statistics.median(large["starts"])
    print(f"start to the last note, no driver, trace on, median of 5 in turn: 2,000 notes {s_large:.0f} ms beside "
          f"10 notes {s_small:.0f} ms: {s_large / s_small:.2f}x (goal at most 1.3x)")
    for label, f in (("10 notes", small), ("2,000 notes", large)):
        print(f"where a start's time goes, {label}:")
        print_breakdown(f["traces"])
    for label, f in (("10 notes", small), ("2,000 notes", large)):
        print_memory(label, f)


def print_memory(label, f, before=None, dirty_before=None, note="the 5 MB note"):
    """One line of the memory figures; `before` and `dirty_before` (kB) are the sizes they are
    measured against when not the ones just before this opening."""
    before = before or f["mem_before"]
    dirty_before = dirty_before or f["dirty_before"]
    print(f"web process (PSS), {label}: {f['mem_before'] / 1024:.0f} MB before {note}, "
          f"{f['mem_open'] / 1024:.0f} MB with it open, {f['mem_after'] / 1024:.0f} MB 3 s after closing it "
          f"({(f['mem_after'] / before - 1) * 100:+.0f} %), {f['mem_later'] / 1024:.0f} MB 13 s after "
          f"({(f['mem_later'] / before - 1) * 100:+.0f} %), least in the {SETTLE_S} s after {f['mem_settled'] / 1024:.0f} MB "
          f"at {f['settled_s']:.0f} s ({(f['mem_settled'] / before - 1) * 100:+.0f} %; "
          f"goal within 20 % of {before / 1024:.0f} MB); "
          f"its own pages {f['private_before'] / 1024:.0f} MB before, {f['private_after'] / 1024:.0f} MB {SETTLE_S} s after "
          f"({(f['private_after'] / f['private_before'] - 1) * 100:+.0f} %); the pages it wrote {f['dirty_before'] / 1024:.0f} MB "
          f"before, least in the {SETTLE_S} s after {f['dirty_settled'] / 1024:.0f} MB at {f['dirty_settled_s']:.0f} s "
          f"({(f['dirty_settled'] / dirty_before - 1) * 100:+.0f} % against {dirty_before / 1024:.0f} MB)")


def measure_memory(rounds=ROUNDS):
    """The 5 MB note opened and closed `rounds` times in a 10-note vault, each round's sizes against
    the size before the first opening. Then the same in a second session whose page has first shown
    and closed the same blocks in 16 KB: what it keeps of them (fonts, the editor's pieces drawn for
    the first time) is kept whatever a note's length, so the rounds after it, measured against the
    size with that paid, show what the 5 MB note's length alone leaves behind."""
    for warm in (False, True):
        home = tempfile.mkdtemp(prefix="tovel-measure-")
        try:
            vault = os.path.join(home, "Notes")
            write_vault(vault, 2, 5)
            if warm:
                with open(os.path.join(vault, "Huge.md")) as f:
                    blocks = f.read(16 * 1024)
                with open(os.path.join(vault, "Outline.md"), "w") as out:
                    out.write(blocks.rsplit("## A section", 1)[0])
            with tovel_session(binary, home) as s:
                open_large_vault(s, vault, "10 notes")
                time.sleep(1)
                if warm:
                    print_memory("second session, first the same blocks in 16 KB", memory_around_huge(s, home, "Outline.md"),
                                 note="the 16 KB note")
                first = dirty_first = None
                for i in range(rounds):
                    f = memory_around_huge(s, home)
                    first = first or f["mem_before"]
                    dirty_first = dirty_first or f["dirty_before"]
                    label = f"10 notes{', after the 16 KB note' if warm else ''}, round {i + 1} of {rounds}"
                    print_memory(label, f, first, dirty_first)
        finally:
            shutil.rmtree(home, ignore_errors=True)


def main():
    if large_only:
        measure_large()
        return
    if memory_only:
        measure_memory()
        return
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
        # The same blocks in 16 KB: what the outline's rendering costs a key whatever the note's length.
        with open(os.path.join(vault, "Outline.md"), "w") as f:
            f.write(block * (16 * 1024 // len(block)))
        if starts_only:
            measure_starts(home, vault, starts_only)
            return
        if features_only:
            measure_features(home, vault)
            return
        load_before = load_average()
        with tovel_session(binary, home) as s:
            open_vault(s, vault)
            small = typing_ms(s, "Small.md")
            large = typing_ms(s, "Large.md")
            # The 5 MB outline, the same blocks in 16 KB and the floor in turn, 4 rounds, the order
            # turned round every other round, so the machine's load weighs on each alike.
            floor, plain, huge, outline = [], [], [], []
            for r in range(ROUNDS):
                steps = [("floor", floor), ("plain", plain), ("huge", huge), ("outline", outline)]
                for name, samples in steps if r % 2 == 0 else steps[::-1]:
                    if name in ("floor", "plain"):
                        open_note(s, "Small.md")
                        time.sleep(1.5)  # the save of the note typed in before is done first
                        samples += s.driver.execute_async_script(PAINT_ONLY if name == "floor" else PLAIN_KEY, KEYS_A_ROUND)
                    else:
                        samples += typing_samples(s, "Huge.md" if name == "huge" else "Outline.md", KEYS_A_ROUND)
            open_note(s, "Small.md")
            time.sleep(1.5)  # the session file is written after the note opens
            huge, outline = summary(huge), summary(outline)
            if breakdown:
                # After the floor, which the save of the note typed in must not weigh on. The timings
                # are on before the note opens: the editor times its own steps from then on.
                s.driver.execute_script("globalThis.tovelTiming = {};")
                open_note(s, "Huge.md")
                keys = s.driver.execute_async_script(TYPE_AND_PAINT_TIMED, 60)
                open_note(s, "Small.md")
                time.sleep(1.5)  # the session again names the small note, for the starts
        # The typing figures first, each beside the floor measured in the same session.
        print(f"load average (1, 5, 15 min) before {load_before}, after {load_average()}; {os.cpu_count()} CPUs")
        print(f"two painted frames with nothing typed (the floor), {ROUNDS} rounds of {KEYS_A_ROUND}, in turn with the "
              f"notes' keys: median {statistics.median(floor):.1f} ms")
        floor_ms = statistics.median(floor)
        plain = summary(plain)
        print(f"a character typed into a plain editable block (no editor) to painted frame, as many: median "
              f"{plain[0]:.1f} ms ({plain[0] / floor_ms:.2f}x the floor), max {plain[1]:.1f}, {plain[2]} over 50 ms")
        print(f"typed character to painted frame: 1 KB note median {small[0]:.1f} ms (max {small[1]:.1f}); "
              f"1 MB note median {large[0]:.1f} ms (max {large[1]:.1f})")
        print(f"typed character to painted frame, 5 MB outline, {ROUNDS} rounds of {KEYS_A_ROUND} keys: median {huge[0]:.1f} ms "
              f"({huge[0] / floor_ms:.2f}x the floor of {floor_ms:.1f} ms; goal 1.2x), max {huge[1]:.1f} ms, "
              f"{huge[2]} frames over 50 ms (goal none)")
        print(f"  beside the same blocks in a 16 KB note, as many keys: median {outline[0]:.1f} ms (max {outline[1]:.1f}, "
              f"{outline[2]} over 50 ms): the 5 MB outline at {huge[0] / outline[0]:.2f}x")
        if breakdown:
            print_breakdown_of_keys(keys)
        if typing_only:
            return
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
