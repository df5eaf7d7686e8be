"""End to end: a note with a heading, highlighted code, maths and a diagram is exported from the
window's dialog (opened by a key the user bound) into one HTML file on disk that holds the code as
the page highlighted it and the maths as the page typeset it, with the maths fonts inside; the file
is then read by the web engine itself. An export waiting for the page's renderings is cancelled from
the dialog and writes nothing."""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

CODE = "def area(r):\n    return 3.14 * r * r  # <small> & \"exact\"\n"
NOTE = ("# Circles\n\n"
        "```python\n" + CODE + "```\n\n"
        "The area is $\\pi r^2$ for a radius $r$.\n\n"
        "$$\\int_0^1 x\\,dx = \\frac{1}{2}$$\n\n"
        "- a point\n- [ ] to check\n- [x] checked\n\n"
        "```mermaid\ngraph TD; A-->B\n```\n")


def open_note(s, vault, name):
    s.open_folder_as_vault(vault)
    s.wait_for(lambda: name[:-3] in s.text("#tree"))
    s.open_note(name)


def start_held_export(s, dest):
    """Starts an export of the open note to `dest` while the page keeps the core's rendering request
    to itself, so the export waits for its answer; the request is left in window.heldBatch."""
    d = s.driver
    d.execute_script("const real = window.__TOVEL_EVENTS__.dispatch;"
                     "window.__TOVEL_EVENTS__.dispatch = (e, p) => {"
                     " if (e === 'export://artifacts') { window.heldBatch = p; return; } real(e, p); };")
    d.find_element(By.ID, "export-note").click()
    s.wait_for(lambda: shown(s, "#export-start"))
    field = d.find_element(By.ID, "export-dest")
    field.clear()
    field.send_keys(dest)
    d.find_element(By.ID, "export-start").click()
    s.wait_for(lambda: d.execute_script("return !!window.heldBatch;"), message="no rendering request came")


def shown(s, css):
    return s.driver.execute_script(
        "const e = document.querySelector(arguments[0]); return !!e && e.offsetParent !== null;", css)


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tovel-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.vault = os.path.join(self.home, "Notes")
        os.makedirs(self.vault)
        with open(os.path.join(self.vault, "Circles.md"), "w", encoding="utf-8") as f:
            f.write(NOTE)
        os.makedirs(os.path.join(self.home, "config"))
        with open(os.path.join(self.home, "config", "config.toml"), "w", encoding="utf-8") as f:
            f.write('[keybindings]\n"app.export" = "mod+alt+e"\n')
        # The desktop's documents folder, where an export goes unless the user says otherwise.
        os.makedirs(os.path.join(self.home, "xdg-config"))
        with open(os.path.join(self.home, "xdg-config", "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Papers"\n')
        self.documents = os.path.join(self.home, "Papers")
        os.makedirs(self.documents)

    def test_the_exported_file_holds_the_code_and_maths_the_page_rendered(self):
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            open_note(s, self.vault, "Circles.md")
            d.find_element(By.CSS_SELECTOR, "#editor .cm-content").click()
            ActionChains(d).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys("e") \
                .key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
            s.wait_for(lambda: shown(s, "#export-estimate"), message="the key never opened the export dialog")
            self.assertIn("as one HTML file", s.text("#export-estimate"))
            self.assertEqual(d.execute_script(
                "return [...document.querySelectorAll('#export-view input[name=capability]')].map(i => i.value + ':' + i.checked);"),
                ["images:true", "diagrams:true", "code:true", "math:true", "fold-state:true", "transclusions:true"])
            dest = os.path.join(self.documents, "Circles.html")
            self.assertEqual(d.find_element(By.ID, "export-dest").get_attribute("value"), dest)
            # The renderers are a script of their own, fetched once on first need: here the editor's,
            # to highlight the note's code and typeset its maths; the export then uses the same copy.
            s.wait_for(lambda: d.execute_script("return document.querySelector('#editor .cm-math') !== null;"),
                       message="the editor did not typeset the note's maths")

            # The estimate counts the page's share (code colours, typeset maths, maths fonts) too.
            s.wait_for(lambda: d.execute_script("return document.getElementById('export-estimate').dataset.complete;") == "true",
                       message="the estimate never took in the page's renderings")
            estimated = int(d.execute_script("return document.getElementById('export-estimate').dataset.bytes;"))

            d.find_element(By.ID, "export-start").click()
            s.wait_for(lambda: shown(s, "#export-result"), timeout=40, message="the export never finished")
            self.assertEqual(s.text("#export-written"), dest)
            written = os.path.getsize(dest)
            self.assertLess(abs(estimated - written), written * 0.25, f"estimated {estimated} for a file of {written}")
            self.assertIn("Diagrams couldn't be loaded.", s.text("#export-result"))
            self.assertTrue(shown(s, "#export-open"))
            self.assertTrue(shown(s, "#export-reveal"))
            # Only a file an export wrote is opened from here, never a path the page names.
            with self.assertRaisesRegex(RuntimeError, "is not a file an export wrote"):
                s.invoke("export_open_written", {"dest": os.path.join(self.vault, "Circles.md"), "inFolder": False})
            self.assertEqual(d.execute_script("return document.querySelectorAll('script[src=\"export-renderers.js\"]').length;"), 1)

            with open(dest, encoding="utf-8") as f:
                html = f.read()
            # Highlighted by the page: keyword spans inside the code block, the colours once.
            self.assertIn('<pre class="ex-hl"><code class="hljs" data-lang="python">', html)
            self.assertIn('<span class="hljs-keyword">def</span>', html)
            self.assertEqual(html.count("<style data-ex-highlight>"), 1)
            # Typeset by the page, with its style sheet and only the faces it uses, each inlined.
            self.assertIn('class="katex"', html)
            self.assertIn('class="katex-display"', html)
            sheet = re.search(r'<style data-katex-faces="(\w[\w-]*)">\n(.*?)\n</style>', html, re.S)
            self.assertIsNotNone(sheet, "no maths style sheet in the file")
            self.assertEqual(sheet.group(1), "used")
            urls = re.findall(r"url\(([^)]*)\)", sheet.group(2))
            self.assertTrue(urls)
            self.assertTrue(all(u.startswith("data:font/woff2;base64,") for u in urls), urls[:3])
            self.assertIn("font-family:KaTeX_Main;font-style:normal;font-weight:400", sheet.group(2))
            self.assertLess(len(urls), 20)
            # The manifest counts the diagram alone as not shown as written.
            manifest = json.loads(re.search(r'<script type="application/json" id="[^"]*-manifest">(.*?)</script>',
                                            html, re.S).group(1))
            causes = [x["cause"] for x in manifest["degradations"]]
            self.assertEqual(causes, [{"renderer-failed": {"failure": {"kind": "diagram_renderer_absent"}}}])

            # The web engine reads the file as a document: the code shows exactly as written and the
            # formulas as KaTeX laid them out.
            seen = d.execute_script(
                "const doc = new DOMParser().parseFromString(arguments[0], 'text/html');"
                "return {title: doc.title, code: doc.querySelector('.ex-hl code').textContent,"
                " inline: doc.querySelectorAll('.ed-inlinemath .katex').length,"
                " display: doc.querySelectorAll('.ed-math .katex-display').length,"
                " heading: doc.querySelector('h1') && doc.querySelector('h1').textContent};", html)
            self.assertEqual(seen["title"], "Circles")
            self.assertEqual(seen["code"], CODE)
            self.assertEqual(seen["inline"], 2)
            self.assertEqual(seen["display"], 1)
            self.assertIn("Circles", seen["heading"] or "")

            # Laid out with its own style sheet, list rows keep a bullet and tasks show as checkboxes,
            # the checked one marked.
            marks = d.execute_script(
                "const doc = new DOMParser().parseFromString(arguments[0], 'text/html');"
                "const host = document.createElement('div'); document.body.append(host);"
                "const root = host.attachShadow({mode: 'open'});"
                "root.innerHTML = [...doc.querySelectorAll('style')].map(x => x.outerHTML).join('') + doc.body.innerHTML;"
                "const mark = (css) => getComputedStyle(root.querySelector(css), '::before');"
                "const box = mark('.ed-task-todo');"
                "const out = {bullet: mark('.ed-bullet').content, todoBorder: box.borderTopStyle,"
                " todoWidth: box.width, checked: mark('.ed-task-done').content};"
                "host.remove(); return out;", html)
            self.assertEqual(marks["bullet"], '"\u2022"')
            self.assertEqual(marks["todoBorder"], "solid")
            self.assertNotEqual(marks["todoWidth"], "auto")
            self.assertEqual(marks["checked"], '"\u2713"')

    def test_the_estimate_counts_the_code_and_maths_of_an_embedded_note(self):
        with open(os.path.join(self.vault, "Embedding.md"), "w", encoding="utf-8") as f:
            f.write("# Embedding\n\n![[Circles]]\n")
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            open_note(s, self.vault, "Embedding.md")
            d.find_element(By.ID, "export-note").click()
            s.wait_for(lambda: d.execute_script("return document.getElementById('export-estimate')?.dataset.complete;") == "true",
                       message="the estimate never took in the embedded note's renderings")
            estimated = int(d.execute_script("return document.getElementById('export-estimate').dataset.bytes;"))
            dest = d.find_element(By.ID, "export-dest").get_attribute("value")
            d.find_element(By.ID, "export-start").click()
            s.wait_for(lambda: shown(s, "#export-result"), timeout=40, message="the export never finished")
            with open(dest, encoding="utf-8") as f:
                html = f.read()
            # The embedded note's code and maths were rendered into the file, fonts and all.
            self.assertIn('<span class="hljs-keyword">def</span>', html)
            self.assertIn('class="katex-display"', html)
            written = os.path.getsize(dest)
            self.assertLess(abs(estimated - written), written * 0.25, f"estimated {estimated} for a file of {written}")

    def test_a_cancel_while_the_export_waits_writes_nothing(self):
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            open_note(s, self.vault, "Circles.md")
            dest = os.path.join(self.home, "out", "Circles.html")
            start_held_export(s, dest)
            kinds = d.execute_script("return window.heldBatch.requests.map(r => r.work.kind);")
            # The core's activity for the export reached its first step before it asked; the dialog
            # follows it, and the export can still be stopped.
            s.wait_for(lambda: d.execute_script("return document.getElementById('export-progress').value;") == 1,
                       message="the progress never followed the core's activity")
            self.assertTrue(d.find_element(By.ID, "export-cancel").is_enabled())
            self.assertEqual(sorted(kinds), ["block-math", "code-highlight", "inline-math", "inline-math", "mermaid"])
            d.find_element(By.ID, "export-cancel").click()
            s.wait_for(lambda: shown(s, "#export-failure"), timeout=30, message="the export neither failed nor ended")
            self.assertEqual(s.text("#export-failure"), "the transfer was cancelled. Nothing was written")
            self.assertFalse(os.path.exists(dest))
            self.assertFalse(os.path.exists(os.path.dirname(dest)))
            # The job is spent; another export starts from a fresh estimate.
            d.find_element(By.ID, "export-again").click()
            s.wait_for(lambda: shown(s, "#export-start"))
            self.assertTrue(d.find_element(By.ID, "export-start").is_enabled())

    def test_the_activity_feed_shows_a_running_export_and_stops_it(self):
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            open_note(s, self.vault, "Circles.md")
            dest = os.path.join(self.home, "feed", "Circles.html")
            start_held_export(s, dest)
            # The feed lists the export waiting at its first step, with Stop.
            d.find_element(By.ID, "open-activity").click()
            row = "#activity-list .activity-row"
            s.wait_for(lambda: "Exporting Circles" in s.text("#activity-list") and "1 of 4" in s.text("#activity-list"),
                       message="the feed never showed the export at its first step")
            d.find_element(By.CSS_SELECTOR, f"{row} .activity-stop").click()
            s.wait_for(lambda: "cancelled" in s.text("#activity-list"), timeout=30,
                       message="the feed never showed the export cancelled")
            self.assertEqual(d.find_elements(By.CSS_SELECTOR, f"{row} .activity-stop"), [])
            self.assertFalse(os.path.exists(dest))


if __name__ == "__main__":
    unittest.main(verbosity=2)
