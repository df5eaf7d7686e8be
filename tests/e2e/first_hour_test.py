"""End to end: the first things a new user does — create a vault, start a note, name it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def focus_in_editor(driver):
    return driver.execute_script(
        "return Boolean(document.activeElement && document.activeElement.closest('#editor .cm-content'));")


class FirstHourTest(unittest.TestCase):
    def test_a_created_vault_opens_on_its_welcome_note(self):
        with tovel_session(BINARY) as s:
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            s.create_vault(vault)
            s.wait_for(lambda: s.text("#note-path") == "Welcome.md", message="the welcome note was not opened")
            shown = s.text("#editor .cm-content")
            self.assertTrue(shown.startswith("Welcome to Tovel") or shown.startswith("# Welcome to Tovel"), shown[:80])

    def test_new_note_takes_the_caret_and_is_named_in_the_note_bar(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = s.open_new_vault({"Start.md": "# Start\n"})
            s.wait_for(lambda: "Start" in s.text("#tree"), message="the vault did not open")
            d.find_element(By.ID, "new-note").click()
            s.wait_for(lambda: s.text("#note-path") == "Untitled.md", message="the new note did not open")
            s.wait_for(lambda: focus_in_editor(d), message="the caret is not in the new note's text")
            hint = d.execute_script(
                "const line = document.querySelector('#editor .cm-content > .cm-line');"
                "return getComputedStyle(line, '::before').content;")
            self.assertIn("Start writing", hint)

            # Typed at once, without a click: the keys land in the note.
            d.switch_to.active_element.send_keys("milk")
            untitled = os.path.join(vault, "Untitled.md")
            s.wait_for(lambda: os.path.isfile(untitled) and read(untitled) == "milk", message="the typed text was not saved")
            hint = d.execute_script(
                "const line = document.querySelector('#editor .cm-content > .cm-line');"
                "return getComputedStyle(line, '::before').content;")
            self.assertNotIn("Start writing", hint)

            # Escape keeps the name; Enter renames through the core, and the note stays open under it.
            d.find_element(By.ID, "note-path").click()
            field = d.find_element(By.CSS_SELECTOR, "#note-path input")
            self.assertEqual(field.get_attribute("value"), "Untitled")
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys("Not this", Keys.ESCAPE)
            s.wait_for(lambda: s.text("#note-path") == "Untitled.md", message="Escape did not keep the name")
            self.assertTrue(os.path.isfile(untitled))

            d.find_element(By.ID, "note-path").click()
            field = d.find_element(By.CSS_SELECTOR, "#note-path input")
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys("Groceries", Keys.ENTER)
            groceries = os.path.join(vault, "Groceries.md")
            s.wait_for(lambda: s.text("#note-path") == "Groceries.md", message="the note bar does not show the new name")
            self.assertFalse(os.path.exists(untitled))
            self.assertEqual(read(groceries), "milk")
            s.wait_for(lambda: "Groceries" in s.text("#tree"), message="the tree does not show the new name")


if __name__ == "__main__":
    unittest.main()
