"""End to end: the editor as the Welcome note describes it, in the real window, the note's file read
back after each step. Display never changes the bytes; blocks fold (kept across reopening), move
with their children and are selected by their bullet; checkboxes and Ctrl+Enter change task states
through the core; Tab walks a table and adds a row; Ctrl+/ opens the slash menu and Ctrl+F finds;
an Outliner adds a bullet on Enter; emoji and block links complete."""
import datetime
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
from splits_test import palette  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
TODAY = datetime.date.today().isoformat()
TOMORROW = (datetime.date.today() + datetime.timedelta(days=1)).isoformat()

GARDEN = f"""# Garden

- Tomatoes
  - Cherry variety
    - Sungold
  - Roma
- Beans

- [ ] Plan beds
- [ ] Water 🔁 every day 📅 {TODAY}

==bright== and ~~gone~~ words

$$
x^2 + 1
$$

| Fruit | Count |
|-------|-------|
| Fig | 3 |
"""
PLAN = "# Plan\n\n- Order seeds\n- Build the trellis\n"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def line(s, text):
    """The editor's line element holding `text` (as drawn), or None."""
    return s.driver.execute_script(
        "return [...document.querySelectorAll('#editor .cm-line')].find(l => l.textContent.includes(arguments[0])) || null;",
        text)


def line_texts(s):
    return s.driver.execute_script("return [...document.querySelectorAll('#editor .cm-line')].map(l => l.innerText);")


def click_line(s, text):
    """Puts the caret on the line (a click right of its text)."""
    el = line(s, text)
    assert el is not None, f"no line shows {text!r}"
    ActionChains(s.driver).move_to_element_with_offset(el, el.size["width"] // 2 - 40, 0).click().perform()


def keys(s, *chord):
    """Presses modifiers and a key together."""
    chain = ActionChains(s.driver)
    for k in chord[:-1]:
        chain = chain.key_down(k)
    chain = chain.send_keys(chord[-1])
    for k in reversed(chord[:-1]):
        chain = chain.key_up(k)
    chain.perform()


def fold_arrow(s, text):
    """The fold gutter's marker beside the line holding `text`."""
    return s.driver.execute_script("""
        const l = [...document.querySelectorAll('#editor .cm-line')].find(x => x.textContent.includes(arguments[0]));
        const top = l.getBoundingClientRect().top;
        return [...document.querySelectorAll('#editor .cm-foldGutter .cm-gutterElement')]
          .find(g => g.querySelector('.cm-fold-arrow') && Math.abs(g.getBoundingClientRect().top - top) < 4) || null;""", text)


def selected_text(s):
    return s.driver.execute_script("return window.getSelection().toString();")


def open_vault(s, files, note):
    vault = s.open_new_vault(files)
    s.wait_for(lambda: note.removesuffix(".md") in s.text("#tree"))
    s.open_note(note)
    s.wait_for(lambda: line(s, "Garden") is not None or line(s, "") is not None)
    return vault


def ask_field(s, shown, value):
    """Answers the notice's date or rule field: checks the value it shows, then sets `value`."""
    s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, "#notice input"), message="no field was asked")
    field = s.driver.find_element(By.CSS_SELECTOR, "#notice input")
    assert field.get_attribute("value") == shown, f"the field showed {field.get_attribute('value')!r}, not {shown!r}"
    s.driver.execute_script("arguments[0].value = arguments[1];", field, value)
    next(b for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Set").click()


def saved(s, path, want, message):
    s.wait_for(lambda: want(read(path)), message=message)


class EditorTest(unittest.TestCase):
    def test_outline_renders_folds_moves_and_selects_blocks(self):
        with tovel_session(BINARY) as s:
            vault = open_vault(s, {"Garden.md": GARDEN, "Plan.md": PLAN}, "Garden.md")
            garden = os.path.join(vault, "Garden.md")
            click_line(s, "Beans")
            # Away from the caret a heading shows no marks, highlight and strike show their text only.
            s.wait_for(lambda: line_texts(s)[0] == "Garden", message="the heading still shows its #")
            self.assertTrue(any(t.startswith("bright and gone words") for t in line_texts(s)), line_texts(s))
            self.assertEqual(s.text("#editor .cm-highlight"), "bright")
            self.assertIsNotNone(s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-bullet"))
            self.assertIn("Fig", s.text("#editor .cm-table-grid"))
            s.wait_for(lambda: "x" in s.text("#editor .cm-math-block"), message="the display formula was not typeset")
            click_line(s, "Garden")
            s.wait_for(lambda: line_texts(s)[0] == "# Garden", message="the heading's # did not show at the caret")

            # Folding hides the children; the fold is kept when the note is opened again.
            arrow = s.wait_for(lambda: fold_arrow(s, "Tomatoes"), message="the parent has no fold arrow")
            ActionChains(s.driver).move_to_element(arrow).click().perform()
            s.wait_for(lambda: line(s, "Cherry variety") is None, message="the fold did not hide the children")
            s.open_note("Plan.md")
            s.open_note("Garden.md")
            s.wait_for(lambda: line(s, "Tomatoes") is not None and line(s, "Cherry variety") is None,
                       message="the fold was not kept")
            arrow = s.wait_for(lambda: fold_arrow(s, "Tomatoes"), message="the folded line has no arrow")
            ActionChains(s.driver).move_to_element(arrow).click().perform()
            s.wait_for(lambda: line(s, "Sungold") is not None, message="the unfold did not show the children")
            self.assertEqual(read(garden), GARDEN, "display and folding changed the file")

            # Alt+↓ moves a block with what is nested under it.
            click_line(s, "Cherry variety")
            keys(s, Keys.ALT, Keys.ARROW_DOWN)
            saved(s, garden, lambda t: "  - Roma\n  - Cherry variety\n    - Sungold\n- Beans\n" in t,
                  "Alt+Down did not move the block with its child")

            # A bullet click selects its block; Shift+↓ adds the next one.
            bullet = s.driver.execute_script(
                "const l = [...document.querySelectorAll('#editor .cm-line')].find(x => x.textContent.includes('Tomatoes'));"
                "return l.querySelector('.cm-bullet');")
            ActionChains(s.driver).click(bullet).perform()
            s.wait_for(lambda: "Tomatoes" in selected_text(s) and "Sungold" in selected_text(s),
                       message="the bullet did not select its block")
            self.assertNotIn("Beans", selected_text(s))
            keys(s, Keys.SHIFT, Keys.ARROW_DOWN)
            s.wait_for(lambda: "Beans" in selected_text(s), message="Shift+Down did not extend the block selection")

    def test_tasks_tables_and_editor_keys(self):
        with tovel_session(BINARY) as s:
            vault = open_vault(s, {"Garden.md": GARDEN, "Plan.md": PLAN}, "Garden.md")
            garden = os.path.join(vault, "Garden.md")
            click_line(s, "Beans")

            # A checkbox click checks the task off through the core; a repeating one moves on.
            box = s.driver.execute_script(
                "return [...document.querySelectorAll('#editor .cm-line')].find(x => x.textContent.includes('Plan beds'))"
                ".querySelector('.cm-task-box');")
            ActionChains(s.driver).click(box).perform()
            saved(s, garden, lambda t: re.search(r"^- \[x\] Plan beds", t, re.M), "the checkbox did not write [x]")
            s.wait_for(lambda: "is-done" in (line(s, "Plan beds").find_element(By.CSS_SELECTOR, ".cm-task-box")
                                             .get_attribute("class")), message="the checkbox did not show done")
            box = line(s, "Water").find_element(By.CSS_SELECTOR, ".cm-task-box")
            ActionChains(s.driver).click(box).perform()
            saved(s, garden, lambda t: re.search(rf"Water 🔁 every day 📅 {TOMORROW}", t),
                  "the repeating task did not move to its next date")

            # Ctrl+Enter cycles the caret's task: done → to do → now.
            click_line(s, "Plan beds")
            keys(s, Keys.CONTROL, Keys.ENTER)
            saved(s, garden, lambda t: re.search(r"^- \[ \] Plan beds", t, re.M), "Ctrl+Enter did not reopen the task")
            keys(s, Keys.CONTROL, Keys.ENTER)
            saved(s, garden, lambda t: re.search(r"^- \[/\] Plan beds", t, re.M), "Ctrl+Enter did not start the task")
            self.assertNotIn("Plan beds\n\n- [", read(garden), "Ctrl+Enter added a line")

            # A due date and a repeat rule set from the palette, asked with the present value filled in.
            click_line(s, "Plan beds")
            self.assertEqual(palette(s, "set a due date"), "Set a due date…")
            ask_field(s, "", TOMORROW)
            saved(s, garden, lambda t: re.search(rf"^- \[/\] Plan beds.*{TOMORROW}", t, re.M),
                  "the due date was not written")
            click_line(s, "Water")
            self.assertEqual(palette(s, "repeat"), "Repeat…")
            ask_field(s, "every day", "every week")
            saved(s, garden, lambda t: re.search(r"^- \[ \] Water.*every week", t, re.M) and "every day" not in t,
                  "the repeat rule was not written")

            # The table is drawn as a grid; a click on a cell puts the caret there, Tab walks the
            # cells and adds a row from the last one.
            cell = s.driver.execute_script(
                "return [...document.querySelectorAll('#editor .cm-table-grid th')].find(c => c.textContent === 'Count');")
            ActionChains(s.driver).click(cell).perform()
            s.wait_for(lambda: line(s, "| Fruit | Count |") is not None, message="the clicked table did not show its source")
            keys(s, Keys.TAB)
            s.wait_for(lambda: selected_text(s) == "Fig", message="Tab did not go to the next row's first cell")
            keys(s, Keys.TAB)
            s.wait_for(lambda: selected_text(s) == "3", message="Tab did not go to the next cell")
            keys(s, Keys.TAB)
            ActionChains(s.driver).send_keys("Kiwi").perform()
            saved(s, garden, lambda t: t.endswith("| Fig | 3 |\n| Kiwi |  |\n"), "Tab in the last cell did not add a row")

            # Ctrl+/ opens the slash menu; Ctrl+F the search panel.
            keys(s, Keys.CONTROL, "/")
            s.wait_for(lambda: "Insert table" in s.text(".cm-tooltip-autocomplete"), message="Ctrl+/ did not open the menu")
            ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
            before = read(garden)
            keys(s, Keys.CONTROL, "f")
            s.wait_for(lambda: s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-search input[name=search]").is_displayed())
            ActionChains(s.driver).send_keys("Beans", Keys.ENTER).perform()
            s.wait_for(lambda: selected_text(s) == "Beans" or s.driver.execute_script(
                "return document.querySelector('#editor .cm-searchMatch-selected')?.textContent") == "Beans",
                message="Ctrl+F did not find the word")
            self.assertEqual(read(garden), before, "finding changed the note")

    def test_outliner_mode_and_completions(self):
        with tovel_session(BINARY) as s:
            vault = open_vault(s, {"Garden.md": GARDEN, "Plan.md": PLAN, "Outline.md": ""}, "Garden.md")
            plan = os.path.join(vault, "Plan.md")
            garden = os.path.join(vault, "Garden.md")

            # The last line: an emoji by name, then a link to one of Plan's blocks (an anchor minted on it).
            click_line(s, "Beans")
            keys(s, Keys.CONTROL, Keys.END)
            ActionChains(s.driver).send_keys(Keys.ENTER, "Happy :smile").perform()
            s.wait_for(lambda: ":smile:" in s.text(".cm-tooltip-autocomplete"), message="no emoji offered")
            time.sleep(0.3)  # Enter right as the list opens is taken as a new line, not a choice
            ActionChains(s.driver).send_keys(Keys.ENTER).perform()
            saved(s, garden, lambda t: t.endswith("Happy 😄"), "the emoji was not written")
            ActionChains(s.driver).send_keys(" see [[Plan#^").perform()
            s.wait_for(lambda: "Build the trellis" in s.text(".cm-tooltip-autocomplete"), message="Plan's blocks not listed")
            option = s.driver.execute_script(
                "return [...document.querySelectorAll('.cm-tooltip-autocomplete li')].find(li => li.textContent.includes('Build the trellis'));")
            ActionChains(s.driver).click(option).perform()
            s.wait_for(lambda: re.search(r"- Build the trellis \^([a-z0-9]+)\n", read(plan)), message="no anchor minted")
            anchor = re.search(r"- Build the trellis \^([a-z0-9]+)\n", read(plan)).group(1)
            saved(s, garden, lambda t: t.endswith(f"Happy 😄 see [[Plan#^{anchor}]]"), "the block link was not written")

            # An Outliner starts with a bullet, and Enter on an empty bullet adds another.
            s.open_note("Outline.md")
            outline = os.path.join(vault, "Outline.md")
            Select(s.driver.find_element(By.ID, "note-mode")).select_by_value("outliner")
            saved(s, outline, lambda t: t == "---\nmode: outliner\n---\n- ", "the mode was not written")
            # The file is written before the window has the core's answer; keys typed in between
            # would still go in as a document's.
            s.wait_for(lambda: "mode: outliner" in s.text("#editor .cm-content"), message="the editor did not take the mode")
            ActionChains(s.driver).send_keys("one", Keys.ENTER, Keys.ENTER).perform()
            saved(s, outline, lambda t: t == "---\nmode: outliner\n---\n- one\n- \n- ", "Enter did not add bullets")


if __name__ == "__main__":
    unittest.main()
