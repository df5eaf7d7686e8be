"""End to end: every key-map command of the tab, split, pane and application groups the window runs,
each from its default keys (or, for a command without keys, from the palette by its title), with
the result it shows. One session walks the table; each row starts where the previous one left off."""
import datetime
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
from splits_test import palette, panes  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

FILES = {"Links.md": "# Links\n\nSee [[Short]] here.\n", "Short.md": "# Short\n\nA few words.\n",
         "Long.md": "# Long\n\nMore words.\n"}

C, S, A = Keys.CONTROL, Keys.SHIFT, Keys.ALT


def press(s, *chord, editor=False):
    """The chord sent to the editor (`editor`) or to the page with nothing focused."""
    if editor:
        s.driver.execute_script("document.querySelector('#editor .cm-content').focus();")
    else:
        s.driver.execute_script("document.activeElement?.blur();")
    chain = ActionChains(s.driver)
    for k in chord[:-1]:
        chain.key_down(k)
    chain.send_keys(chord[-1])
    for k in reversed(chord[:-1]):
        chain.key_up(k)
    chain.perform()


def choose(s, label):
    """Answers the notice's question with the button labelled `label`."""
    s.wait_for(lambda: any(b.text == label for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button")))
    next(b for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == label).click()


def run_titled(s, words, title):
    """Runs from the palette the command the words pick, which must be the one titled `title`."""
    chosen = palette(s, words)
    if chosen != title:
        raise AssertionError(f"{words!r} picked {chosen!r}, not {title!r}")


def ctrl_open(s, path):
    s.driver.execute_script(
        "document.querySelector(`.tree-note[data-path=\"${arguments[0]}\"] .tree-open`)"
        ".dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}));", path)


def shown(s, css):
    found = s.driver.find_elements(By.CSS_SELECTOR, css)
    return bool(found) and found[0].is_displayed()


F, T = False, True


class CommandsTest(unittest.TestCase):
    def test_tab_split_and_pane_commands_from_their_keys_and_the_palette(self):
        with tempfile.TemporaryDirectory(prefix="tovel-e2e-commands-") as home, tovel_session(BINARY, home=home) as s:
            s.open_new_vault(FILES)
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Long.md"]'))
            s.open_note("Links.md")
            # (command, how it is run: a chord, a palette title or a step, the panes after it as
            # (tab titles, focused, active tab))
            table = [
                ("tab.new", (C, "t"), [("Links+Untitled", T, "Untitled")]),
                ("tab.previous", (C, Keys.PAGE_UP), [("Links+Untitled", T, "Links")]),
                ("tab.next", (C, Keys.PAGE_DOWN), [("Links+Untitled", T, "Untitled")]),
                ("tab.close", (C, "w"), [("Links", T, "Links")]),
                ("split.right", (C, "\\"), [("Links", F, "Links"), ("Links", T, "Links")]),
                ("pane.focusLeft", (C, A, Keys.ARROW_LEFT), [("Links", T, "Links"), ("Links", F, "Links")]),
                ("pane.focusRight", (C, A, Keys.ARROW_RIGHT), [("Links", F, "Links"), ("Links", T, "Links")]),
                # The same keys while writing in the note.
                ("pane.focusLeft", lambda: press(s, C, A, Keys.ARROW_LEFT, editor=True), [("Links", T, "Links"), ("Links", F, "Links")]),
                ("pane.focusRight", lambda: press(s, C, A, Keys.ARROW_RIGHT, editor=True), [("Links", F, "Links"), ("Links", T, "Links")]),
                ("split.down", (C, S, "\\"), [("Links", F, "Links"), ("Links", F, "Links"), ("Links", T, "Links")]),
                (None, lambda: s.open_note("Short.md"), [("Links", F, "Links"), ("Links", F, "Links"), ("Short", T, "Short")]),
                ("pane.focusUp", (C, A, Keys.ARROW_UP), [("Links", F, "Links"), ("Links", T, "Links"), ("Short", F, "Short")]),
                ("pane.focusDown", (C, A, Keys.ARROW_DOWN), [("Links", F, "Links"), ("Links", F, "Links"), ("Short", T, "Short")]),
                ("pane.moveUp", "Move pane up", [("Links", F, "Links"), ("Short", T, "Short"), ("Links", F, "Links")]),
                ("pane.moveDown", "Move pane down", [("Links", F, "Links"), ("Links", F, "Links"), ("Short", T, "Short")]),
                ("pane.moveLeft", "Move pane left", [("Short", T, "Short"), ("Links", F, "Links"), ("Links", F, "Links")]),
                ("pane.moveRight", "Move pane right", [("Links", F, "Links"), ("Short", T, "Short"), ("Links", F, "Links")]),
                (None, lambda: ctrl_open(s, "Long.md"), [("Links", F, "Links"), ("Short+Long", T, "Long"), ("Links", F, "Links")]),
                ("tab.dockRight", "Dock tab right",
                 [("Links", F, "Links"), ("Short", F, "Short"), ("Long", T, "Long"), ("Links", F, "Links")]),
                ("pane.merge", "Merge pane into the next pane", [("Links", F, "Links"), ("Short", F, "Short"), ("Links+Long", T, "Long")]),
                ("tab.dockLeft", "Dock tab left",
                 [("Links", F, "Links"), ("Short", F, "Short"), ("Long", T, "Long"), ("Links", F, "Links")]),
                ("pane.moveTab", "Move tab to the next pane", [("Links", F, "Links"), ("Short", F, "Short"), ("Links+Long", T, "Long")]),
                ("tab.dockUp", "Dock tab up",
                 [("Links", F, "Links"), ("Short", F, "Short"), ("Long", T, "Long"), ("Links", F, "Links")]),
                ("pane.moveTab", "Move tab to the next pane", [("Links", F, "Links"), ("Short", F, "Short"), ("Links+Long", T, "Long")]),
                ("tab.dockDown", "Dock tab down",
                 [("Links", F, "Links"), ("Short", F, "Short"), ("Links", F, "Links"), ("Long", T, "Long")]),
                ("tab.moveToPane", lambda: (run_titled(s, "Move tab to pane pick", "Move tab to pane…"), choose(s, "Pane 2: Short")),
                 [("Links", F, "Links"), ("Short+Long", T, "Long"), ("Links", F, "Links")]),
                ("pane.mergeIntoPane", lambda: (run_titled(s, "Merge pane into pick", "Merge pane into…"), choose(s, "Pane 1: Links")),
                 [("Links+Short+Long", T, "Long"), ("Links", F, "Links")]),
                ("tab.previous", (C, Keys.PAGE_UP), [("Links+Short+Long", T, "Short"), ("Links", F, "Links")]),
                ("tab.closeToRight", "Close tabs to the right", [("Links+Short", T, "Short"), ("Links", F, "Links")]),
                ("tab.closeOthers", "Close other tabs", [("Short", T, "Short"), ("Links", F, "Links")]),
                (None, lambda: ctrl_open(s, "Long.md"), [("Short+Long", T, "Long"), ("Links", F, "Links")]),
                ("tab.moveLeft", "Move tab left", [("Long+Short", T, "Long"), ("Links", F, "Links")]),
                ("tab.moveRight", "Move tab right", [("Short+Long", T, "Long"), ("Links", F, "Links")]),
                ("pane.close", "Close pane", [("Links", T, "Links")]),
                ("tab.closeAll", "Close all tabs", [("", T, None)]),
            ]
            for command, how, expected in table:
                if isinstance(how, tuple):
                    press(s, *how)
                elif isinstance(how, str):
                    self.assertEqual(palette(s, how), how)
                else:
                    how()
                s.wait_for(lambda: panes(s) == expected, message=f"{command or how}: the panes are {panes(s)}, not {expected}")
                # The focused pane holds the editor, showing its active note.
                active = expected[[f for _, f, _ in expected].index(True)][2]
                if active:
                    s.wait_for(lambda: s.text("#note-path") == f"{active}.md",
                               message=f"{command}: the editor shows {s.text('#note-path')}")
            self.assertTrue(shown(s, "#empty"), "no note tab is left, yet the editor shows a note")

    def test_application_commands_from_their_keys_and_the_palette(self):
        with tempfile.TemporaryDirectory(prefix="tovel-e2e-commands-") as home, tovel_session(BINARY, home=home) as s:
            d = s.driver
            s.open_new_vault(FILES)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Long.md"]'))
            s.open_note("Short.md")
            today = datetime.date.today().isoformat()
            bar_shown = shown(s, "#format-bar")
            active_tab = "return document.querySelector('.pane.focused .tab.active')?.dataset.view ?? null;"
            # (command, keys or palette title, whether the editor takes the keys, what shows, how it is put away)
            table = [
                ("app.palette", (C, "k"), False, lambda: shown(s, "#switcher"), (Keys.ESCAPE,)),
                ("app.palette", (C, "p"), False, lambda: shown(s, "#switcher"), (Keys.ESCAPE,)),
                ("slash.open", (C, "/"), True, lambda: shown(s, ".cm-tooltip-autocomplete"), (Keys.ESCAPE,)),
                ("editor.find", (C, "f"), True, lambda: shown(s, "#editor .cm-search"), (Keys.ESCAPE,)),
                ("editor.replace", (C, "h"), True,
                 lambda: d.execute_script("return document.activeElement?.name === 'replace';"), (Keys.ESCAPE,)),
                ("editor.toggleFormattingBar", (C, A, "f"), False, lambda: shown(s, "#format-bar") != bar_shown, (C, A, "f")),
                ("app.toggleSidebar", (C, S, "b"), False, lambda: not shown(s, ".sidebar"), (C, S, "b")),
                ("app.togglePanel", (C, A, "b"), False, lambda: not shown(s, "#panel"), (C, A, "b")),
                ("app.settings", (C, ","), False, lambda: d.execute_script(active_tab) == "settings" and shown(s, "#settings"), None),
                ("app.journal", (C, "j"), False, lambda: re.fullmatch(rf"(.*/)?{today}\.md", s.text("#note-path")), None),
                ("app.newNote", (C, "n"), False, lambda: s.text("#note-path").startswith("Untitled"), None),
                ("files.rename", (Keys.F2,), False, lambda: d.find_element(By.CSS_SELECTOR, "#tree input.tree-name").get_attribute("value").startswith("Untitled"), (Keys.ESCAPE,)),
                ("app.tags", "Browse tags", False, lambda: d.execute_script(active_tab) == "tags", None),
                ("app.tasks", "Open tasks", False, lambda: d.execute_script(active_tab) == "tasks", None),
                ("app.showActivity", "Show activity", False, lambda: d.execute_script(active_tab) == "activity", None),
                ("app.export", "Export note…", False,
                 lambda: d.execute_script(active_tab) == "export" and shown(s, "#export-view"), None),
                ("note.moveTo", "Move note to…", False, lambda: d.find_element(By.CSS_SELECTOR, "#tree input.tree-name").get_attribute("aria-label").startswith("Folder for"), (Keys.ESCAPE,)),
            ]
            for command, how, in_editor, result, undo in table:
                if isinstance(how, str):
                    self.assertEqual(palette(s, how), how)
                else:
                    press(s, *how, editor=in_editor)
                s.wait_for(result, message=f"{command} showed nothing")
                if undo and undo[0] == Keys.ESCAPE:
                    ActionChains(d).send_keys(Keys.ESCAPE).perform()
                    # The palette gives the focus back as it closes: the next keys wait for that.
                    s.wait_for(lambda: not shown(s, "#switcher"))
                elif undo:
                    press(s, *undo)
                    s.wait_for(lambda: not result(), message=f"{command} did not put back what it showed")
                if command in ("app.settings", "app.tags", "app.tasks", "app.showActivity", "app.export"):
                    # The view's tab closes and the note tab comes back.
                    press(s, C, "w")
                    s.wait_for(lambda: d.execute_script(active_tab) == "editor")
            self.assertEqual(s.text("#notice") if shown(s, "#notice .notice-text[role=alert]") else "", "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
