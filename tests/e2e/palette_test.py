"""End to end: the command palette (Ctrl+K) runs the window's commands and opens its views by typed
words; each view takes focus, Tab walks its buttons and Escape leaves it for the note; Ctrl+O stays
a switcher of pages; a key given to a view in the settings opens it and is shown in the palette."""
import datetime
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402
from voice_test import write_recording  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
VIEWS = ["tasks-view", "history-view", "graph-view", "storage-view", "tags-view", "settings"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def text(s, css):
    # Read in one step: the views redraw while the test waits, which would strand an element handle.
    return s.driver.execute_script(
        "const el = document.querySelector(arguments[0]); return el ? el.innerText.trim() : '';", css)


def chord(s, *keys):
    """Presses the modifiers in `keys[:-1]` around the last key, where the focus is."""
    chain = ActionChains(s.driver)
    for k in keys[:-1]:
        chain = chain.key_down(k)
    chain = chain.send_keys(keys[-1])
    for k in reversed(keys[:-1]):
        chain = chain.key_up(k)
    chain.perform()


def press(s, key):
    ActionChains(s.driver).send_keys(key).perform()


def focus_in(s, element_id):
    return s.driver.execute_script(
        "return document.getElementById(arguments[0]).contains(document.activeElement);", element_id)


def focused_tag(s):
    return s.driver.execute_script("return document.activeElement.tagName.toLowerCase();")


def shown_views(s):
    return [v for v in VIEWS if not s.driver.execute_script("return document.getElementById(arguments[0]).hidden;", v)]


class PaletteTest(unittest.TestCase):
    def palette(self, s, words):
        """Opens the palette, types `words` and answers the command the first row would run."""
        chord(s, Keys.CONTROL, "k")
        s.wait_for(lambda: s.driver.find_element(By.ID, "switcher").is_displayed() and focus_in(s, "switcher"),
                   message="the palette did not open with the focus in it")
        press(s, words)
        s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, "#switcher-list li.chosen .switcher-command"),
                   message=f"no command offered for {words!r}: {text(s, '#switcher-list')}")
        return s.driver.find_element(By.CSS_SELECTOR, "#switcher-list li.chosen .switcher-command").get_attribute(
            "data-command")

    def leave_with_escape(self, s, view):
        press(s, Keys.ESCAPE)
        s.wait_for(lambda: shown_views(s) == [], message=f"Escape did not leave {view}")
        s.wait_for(lambda: focus_in(s, "editor"), message=f"leaving {view} did not give the note the focus")

    def tab_reaches_a_control(self, s, view):
        press(s, Keys.TAB)
        s.wait_for(lambda: focus_in(s, view) and focused_tag(s) in ("button", "input", "select"),
                   message=f"Tab did not reach a control of {view}")

    def test_palette_opens_views_and_runs_commands_by_their_keys(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            today = datetime.date.today().isoformat()
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            plan = os.path.join(vault, "plan.md")
            with open(plan, "w", encoding="utf-8") as f:
                f.write(f"Draft\n- [ ] call Bob 📅 {today}\n")
            s.open_folder_as_vault(vault)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="plan.md"] .tree-open'))
            s.open_note("plan.md")

            # A saved version, so the note has a history to show.
            content = d.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys(Keys.CONTROL, Keys.END)
            content.send_keys(Keys.ENTER + "more")
            s.wait_for(lambda: read(plan).endswith("\nmore") and text(s, "#save-state") == "Saved",
                       message="the typed line was never saved")

            # The palette lists the commands with the keys the core resolved for them.
            self.assertEqual(self.palette(s, "journal"), "app.journal")
            self.assertIn("Open the journal", text(s, '#switcher-list [data-command="app.journal"]'))
            self.assertIn("Ctrl", text(s, '#switcher-list [data-command="app.journal"] kbd'))
            press(s, Keys.ESCAPE)
            s.wait_for(lambda: not d.find_element(By.ID, "switcher").is_displayed())
            s.wait_for(lambda: focus_in(s, "editor"), message="closing the palette did not give the note its focus back")

            # "tasks" → Enter: the tasks view, focus in it, Tab on its controls, Escape back to the note.
            self.assertEqual(self.palette(s, "tasks"), "app.tasks")
            press(s, Keys.ENTER)
            s.wait_for(lambda: "call Bob" in text(s, "#tasks-view"), message="the tasks view did not show the task")
            self.assertEqual(shown_views(s), ["tasks-view"])
            s.wait_for(lambda: focus_in(s, "tasks-view"), message="the focus did not move into the tasks view")
            self.tab_reaches_a_control(s, "tasks-view")
            self.leave_with_escape(s, "tasks-view")

            # "history" → Enter: the open note's history, listing the saved version.
            self.assertEqual(self.palette(s, "history"), "view.history")
            press(s, Keys.ENTER)
            s.wait_for(lambda: text(s, "#history-view h2") == "History of plan.md",
                       message=f"the note's history did not show: {text(s, '#history-view')}")
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#history-timeline .history-row"),
                       message="the history listed no version")
            s.wait_for(lambda: focus_in(s, "history-view"))
            self.tab_reaches_a_control(s, "history-view")
            self.leave_with_escape(s, "history-view")

            # Deleted notes, the graph and storage: views with no key-map command of their own.
            self.assertEqual(self.palette(s, "deleted"), "view.deleted")
            press(s, Keys.ENTER)
            s.wait_for(lambda: d.find_element(By.ID, "history-tab-deleted").get_attribute("aria-pressed") == "true")
            self.leave_with_escape(s, "history-view")
            self.assertEqual(self.palette(s, "graph"), "view.graph")
            press(s, Keys.ENTER)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#graph-list .graph-note[data-path="plan.md"]'),
                       message="the graph did not list the note")
            self.tab_reaches_a_control(s, "graph-view")
            self.leave_with_escape(s, "graph-view")
            self.assertEqual(self.palette(s, "storage"), "view.storage")
            press(s, Keys.ENTER)
            s.wait_for(lambda: "Unused assets" in text(s, "#storage-view"), message="the storage view did not show")
            self.tab_reaches_a_control(s, "storage-view")
            self.leave_with_escape(s, "storage-view")

            # Play/pause acts on the recording under the caret; on a plain line it says so.
            self.assertEqual(self.palette(s, "play pause"), "voice.playPause")
            press(s, Keys.ENTER)
            s.wait_for(lambda: "caret on the line of a recording" in text(s, "#notice"),
                       message=f"no word about the missing recording: {text(s, '#notice')}")

            # Ctrl+O stays the switcher of pages: no command among its rows.
            chord(s, Keys.CONTROL, "o")
            s.wait_for(lambda: focus_in(s, "switcher"))
            press(s, "plan")
            s.wait_for(lambda: "plan.md" in text(s, "#switcher-list"), message="Ctrl+O did not list the page")
            self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#switcher-list .switcher-command"), [])
            press(s, Keys.ESCAPE)
            s.wait_for(lambda: not d.find_element(By.ID, "switcher").is_displayed())

            # The sidebar hides and comes back by its key (Ctrl+Shift+B by default).
            chord(s, Keys.CONTROL, Keys.SHIFT, "b")
            s.wait_for(lambda: not d.find_element(By.ID, "tree").is_displayed(), message="the sidebar stayed")
            chord(s, Keys.CONTROL, Keys.SHIFT, "b")
            s.wait_for(lambda: d.find_element(By.ID, "tree").is_displayed(), message="the sidebar did not come back")

            # Settings from the palette: a key for "Browse tags" pressed there reaches config.toml.
            self.assertEqual(self.palette(s, "settings"), "app.settings")
            press(s, Keys.ENTER)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#keybindings tr[data-command="app.tags"] .key-change'))
            s.wait_for(lambda: focus_in(s, "settings"), message="the focus did not move into the settings")
            d.execute_script("document.querySelector('#keybindings tr[data-command=\"app.tags\"] .key-change').click();")
            s.wait_for(lambda: "Press the new keys" in text(s, '#keybindings tr[data-command="app.tags"]'))
            chord(s, Keys.CONTROL, Keys.ALT, "g")
            s.wait_for(lambda: os.path.isfile(s.config) and re.search(r"mod\+alt\+g", read(s.config)),
                       message="the new key never reached config.toml")
            s.wait_for(lambda: "Ctrl" in text(s, '#keybindings tr[data-command="app.tags"] .chords'))
            press(s, Keys.ESCAPE)
            s.wait_for(lambda: shown_views(s) == [], message="Escape did not leave the settings")

            # The new key opens the tags view, and the palette shows it beside the command.
            chord(s, Keys.CONTROL, Keys.ALT, "g")
            s.wait_for(lambda: shown_views(s) == ["tags-view"], message="the new key did not open the tags view")
            s.wait_for(lambda: focus_in(s, "tags-view"))
            self.leave_with_escape(s, "tags-view")
            self.assertEqual(self.palette(s, "tags"), "app.tags")
            keys = text(s, '#switcher-list [data-command="app.tags"] kbd')
            self.assertIn("Ctrl", keys)
            self.assertIn("G", keys.upper())
            press(s, Keys.ENTER)
            s.wait_for(lambda: shown_views(s) == ["tags-view"], message="the palette did not open the tags view")

    def test_the_empty_palette_opens_on_recent_pages_then_the_most_used_commands(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            s.open_new_vault({"Alpha.md": "a\n", "Beta.md": "b\n", "Gamma.md": "g\n"})
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Gamma.md"] .tree-open'))
            for note in ("Alpha.md", "Gamma.md", "Beta.md"):
                s.open_note(note)
            # Tags twice, tasks once: tags then tasks lead the commands, ahead of the listing's order.
            for words, command in (("browse tags", "app.tags"), ("open tasks", "app.tasks"), ("browse tags", "app.tags")):
                s.run_from_palette(words, command)
                s.wait_for(lambda: not d.find_element(By.ID, "switcher").is_displayed())
                press(s, Keys.ESCAPE)
            s.open_note("Beta.md")

            chord(s, Keys.CONTROL, "k")
            s.wait_for(lambda: focus_in(s, "switcher") and d.find_elements(By.CSS_SELECTOR, "#switcher-list .switcher-command"))
            rows = d.execute_script(
                "return [...document.querySelectorAll('#switcher-list .switcher-command')].map(e => e.dataset.command);")
            # The open note is not offered; the others newest first, then the commands by use.
            self.assertEqual(rows[:4], ["page:Gamma.md", "page:Alpha.md", "app.tags", "app.tasks"], rows)

            # The scroll bar keeps a lane of its own: no key label reaches under it.
            overlap = d.execute_script("""
                const list = document.getElementById('switcher-list');
                const box = list.getBoundingClientRect();
                const lane = box.left + list.clientLeft + list.clientWidth - 10;
                return [...list.querySelectorAll('kbd')].filter(k => k.getBoundingClientRect().right > lane)
                  .map(k => k.textContent);""")
            self.assertTrue(d.execute_script("return document.querySelectorAll('#switcher-list kbd').length > 0;"))
            self.assertEqual(overlap, [])

            # The pages listed below the commands leave out the recent pages already shown above:
            # each note's path is shown once, on its recent row or on its page row.
            paths = lambda: d.execute_script(
                "return [...document.querySelectorAll('#switcher-list .search-path')].map(e => e.textContent);")
            s.wait_for(lambda: "Beta.md" in paths(), message="the vault's pages were not listed")
            self.assertEqual([paths().count(p) for p in ("Gamma.md", "Alpha.md", "Beta.md")], [1, 1, 1], paths())

            # Enter on the first row opens that recent page.
            press(s, Keys.ENTER)
            s.wait_for(lambda: s.text("#note-path") == "Gamma.md", message="the recent page did not open")

    def test_the_recording_under_the_caret_skips_back_and_plays_from_the_palette(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(os.path.join(vault, "assets"))
            voice = "assets/voice-20260301-091500.ogg"
            write_recording(os.path.join(vault, voice), 25)
            with open(os.path.join(vault, "Day.md"), "w", encoding="utf-8") as f:
                f.write(f"Morning\n![[{voice}]]\n")
            s.open_folder_as_vault(vault)
            s.wait_for(lambda: "Day" in text(s, "#tree"))
            vault_id = s.invoke("list_vaults")[0]["id"]
            place = lambda: s.invoke("voice_position_get", {"vaultId": vault_id, "relPath": voice}) or 0  # noqa: E731
            s.invoke("voice_position_set", {"vaultId": vault_id, "relPath": voice, "positionMs": 20000})
            s.open_note("Day.md")
            s.wait_for(lambda: text(s, "#editor .audio-time") == "0:20 / 0:25", message="the kept place was not shown")

            # The caret on the recording's line: skip back 10 seconds, kept for the next time.
            content = d.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys(Keys.CONTROL, Keys.END)
            content.send_keys(Keys.UP)
            self.assertEqual(self.palette(s, "skip back"), "voice.seekBack")
            press(s, Keys.ENTER)
            s.wait_for(lambda: place() == 10000, message=f"the place is {place()} after skipping back")
            s.wait_for(lambda: text(s, "#editor .audio-time") == "0:10 / 0:25")

            # Play, then pause: it went on from the new place, which is kept.
            self.assertEqual(self.palette(s, "play pause"), "voice.playPause")
            press(s, Keys.ENTER)
            s.wait_for(lambda: d.find_element(By.CSS_SELECTOR, "#editor .audio-play").get_attribute("aria-label")
                       .startswith("Pause") or text(s, "#editor .audio-error"))
            self.assertEqual(text(s, "#editor .audio-error"), "")
            s.wait_for(lambda: text(s, "#editor .audio-time") not in ("0:10 / 0:25", ""), timeout=10,
                       message="the place never moved")
            self.assertEqual(self.palette(s, "play pause"), "voice.playPause")
            press(s, Keys.ENTER)
            s.wait_for(lambda: d.find_element(By.CSS_SELECTOR, "#editor .audio-play").get_attribute("aria-label")
                       .startswith("Play"), message="the recording did not pause")
            s.wait_for(lambda: 10000 < place() < 20000, message=f"the place is {place()} after the pause")
            with open(os.path.join(vault, "Day.md"), encoding="utf-8") as f:
                self.assertEqual(f.read(), f"Morning\n![[{voice}]]\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
