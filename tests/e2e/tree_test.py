"""End to end: the file tree as a person uses it — its order, empty folders, and the keyboard."""
import os
import sys
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

TOP_ROWS = """return [...document.querySelectorAll('#tree > ul.tree-list > li[aria-level="1"] > .tree-row')]
  .map(r => (r.classList.contains('tree-folder') ? 'folder:' : 'note:') + r.dataset.path);"""


def click_button(s, css):
    s.driver.execute_script("document.querySelector(arguments[0]).click();", css)


def notice_button(s, label):
    """The notice's button with that label, once the notice shows it."""
    def find():
        for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice .notice-actions button"):
            if b.text == label:
                return b
        return None
    return s.wait_for(find, message=f"the notice never offered {label}")


def wait_for_history(s, *rel_paths):
    """Waits until page history keeps a version of each note: the Undo of a delete brings a note back
    from its history, and a vault just opened records its notes' first versions in the background."""
    vault_id = s.invoke("list_vaults")[0]["id"]
    for rel_path in rel_paths:
        s.wait_for(lambda: s.invoke("history_list", {"vaultId": vault_id, "relPath": rel_path, "limit": 1})["rows"],
                   message=f"no history was kept for {rel_path}")


class TreeTest(unittest.TestCase):
    def test_order_and_an_empty_folders_plus(self):
        with tovel_session(BINARY) as s:
            os.makedirs(os.path.join(s.home, "Notes", "zeta"))
            vault = s.open_new_vault({f"{n}.md": f"# {n}\n" for n in ["Untitled", "Untitled 2", "Untitled 10", "b", "A"]})
            s.wait_for(lambda: "folder:zeta" in s.driver.execute_script(TOP_ROWS), message="the empty folder never showed")
            self.assertEqual(s.driver.execute_script(TOP_ROWS), [
                "folder:zeta", "note:A.md", "note:b.md", "note:Untitled.md", "note:Untitled 2.md", "note:Untitled 10.md"])
            # The quick switcher lists the pages in the same order when nothing is typed.
            s.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.CONTROL, "o")
            switcher = ("return [...document.querySelectorAll('#switcher-list button')]"
                        ".map(b => b.firstChild.textContent);")
            s.wait_for(lambda: len(s.driver.execute_script(switcher)) == 5, message="the switcher listed no pages")
            self.assertEqual(s.driver.execute_script(switcher), ["A", "b", "Untitled", "Untitled 2", "Untitled 10"])
            s.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            # A folder made in the window is listed while empty, and its "+" makes a note inside it.
            click_button(s, "#new-folder")
            s.wait_for(lambda: s.driver.find_element(By.CSS_SELECTOR, '#tree input[aria-label="Folder name"]')).send_keys(
                "Drafts", Keys.ENTER)
            s.wait_for(lambda: s.driver.execute_script(TOP_ROWS)[:2] == ["folder:Drafts", "folder:zeta"],
                       message="the new empty folder was not listed first")
            self.assertEqual(os.listdir(os.path.join(vault, "Drafts")), [])
            click_button(s, '[aria-label="New note in Drafts"]')
            s.wait_for(lambda: s.text("#note-path").startswith("Drafts/"), message="the note was not made in the folder")
            self.assertEqual([f for f in os.listdir(os.path.join(vault, "Drafts")) if f.endswith(".md")],
                             [s.text("#note-path").split("/")[1]])

    def test_f2_renames_and_delete_asks_then_undo_brings_the_note_back(self):
        with tovel_session(BINARY) as s:
            vault = s.open_new_vault({"alpha.md": "# alpha\nkept words\n", "beta.md": "# beta\n"})
            s.wait_for(lambda: len(s.driver.execute_script(TOP_ROWS)) == 2)
            d = s.driver
            d.execute_script("document.querySelector('.tree-note[data-path=\"alpha.md\"] .tree-open').focus();")
            d.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
            self.assertEqual(d.execute_script("return document.activeElement.closest('.tree-row').dataset.path;"), "beta.md")
            d.switch_to.active_element.send_keys(Keys.ARROW_UP)
            d.switch_to.active_element.send_keys(Keys.F2)
            field = s.wait_for(lambda: d.find_element(By.CSS_SELECTOR, "#tree input.tree-name"))
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys("gamma", Keys.ENTER)
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "gamma.md")), message="F2 did not rename")
            self.assertFalse(os.path.exists(os.path.join(vault, "alpha.md")))
            notice_button(s, "Dismiss").click()

            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="gamma.md"] .tree-open'))
            wait_for_history(s, "gamma.md")
            d.execute_script("document.querySelector('.tree-note[data-path=\"gamma.md\"] .tree-open').focus();")
            d.switch_to.active_element.send_keys(Keys.DELETE)
            s.wait_for(lambda: "Move gamma.md to the trash?" in s.text("#notice"))
            # Cancel keeps the note; the key asks again.
            notice_button(s, "Cancel").click()
            self.assertTrue(os.path.exists(os.path.join(vault, "gamma.md")))
            d.execute_script("document.querySelector('.tree-note[data-path=\"gamma.md\"] .tree-open').focus();")
            d.switch_to.active_element.send_keys(Keys.DELETE)
            notice_button(s, "Delete").click()
            s.wait_for(lambda: not os.path.exists(os.path.join(vault, "gamma.md")), message="the note was not deleted")
            s.wait_for(lambda: "gamma.md was moved to the trash." in s.text("#notice"))
            notice_button(s, "Undo").click()
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "gamma.md")), message="Undo did not bring the note back")
            with open(os.path.join(vault, "gamma.md"), encoding="utf-8") as f:
                self.assertIn("kept words", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
