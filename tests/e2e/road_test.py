"""End to end: a writer's road through the real window, each step checked on disk."""
import datetime
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class RoadTest(unittest.TestCase):
    def test_create_write_edit_outside_conflict_rename_and_journal(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            # No vault yet: the picker shows; create one in an empty folder.
            s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed(), message="no vault picker")
            d.find_element(By.ID, "vault-path").send_keys(vault)
            d.find_element(By.ID, "vault-create").click()
            s.wait_for(lambda: "Welcome" in s.text("#tree"), message="the welcome note never showed")
            self.assertTrue(os.path.isfile(os.path.join(vault, "Welcome.md")))

            # A new note, typed into and saved after the pause: the file holds exactly the typed bytes.
            d.find_element(By.ID, "new-note").click()
            s.wait_for(lambda: s.text("#note-path") == "Untitled.md", message="the new note did not open")
            note = os.path.join(vault, "Untitled.md")
            content = d.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys("# Plan", Keys.ENTER, "- buy milk")
            s.wait_for(lambda: read(note) == "# Plan\n- buy milk", message=f"file holds {read(note)!r}")
            s.wait_for(lambda: s.text("#save-state") == "Saved")

            # Edited in both places (typed, and changed on disk before the pause is over): whether the
            # save is refused or the watcher reports the change first, the choice keeps both texts.
            content = d.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys(Keys.CONTROL, Keys.END)
            content.send_keys(Keys.ENTER, "mine")
            with open(note, "w", encoding="utf-8") as f:
                f.write("# Plan\nchanged outside\n")
            s.wait_for(lambda: "changed on disk" in s.text("#notice"), timeout=30, message="no conflict choice")
            d.execute_script(
                "[...document.querySelectorAll('#notice button')].find(b => b.textContent.includes('conflict copy')).click();")
            s.wait_for(lambda: any("conflict" in n for n in os.listdir(vault)), message="no conflict copy")
            copy = next(n for n in os.listdir(vault) if "conflict" in n)
            self.assertIn("mine", read(os.path.join(vault, copy)))
            self.assertEqual(read(note), "# Plan\nchanged outside\n")

            # Rename the note in the tree: the file and the open editor follow.
            # (The row's tools show on hover; the click goes to the button itself.)
            d.execute_script(
                "document.querySelector('.tree-note[data-path=\"Untitled.md\"] button[title=\"Rename note\"]').click();")
            field = s.wait_for(lambda: d.find_element(By.CSS_SELECTOR, "input.tree-name"))
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys("Groceries", Keys.ENTER)
            s.wait_for(lambda: os.path.isfile(os.path.join(vault, "Groceries.md")), message="the rename did not land")
            self.assertFalse(os.path.exists(note))
            s.wait_for(lambda: s.text("#note-path") == "Groceries.md")

            # Today's journal page opens (and is created).
            d.find_element(By.ID, "today").click()
            today = datetime.date.today().isoformat()
            s.wait_for(lambda: s.text("#note-path") == f"journal/{today}.md", message="today's page did not open")
            self.assertTrue(os.path.isfile(os.path.join(vault, "journal", f"{today}.md")))

            # Changed outside while open and unmodified: the editor takes the new text silently.
            journal_page = os.path.join(vault, "journal", f"{today}.md")
            with open(journal_page, "w", encoding="utf-8") as f:
                f.write("- call Ann\n")
            # A rescan announces the whole vault as changed, as the watcher does for one file.
            s.invoke("rescan_vault", {"vaultId": self.active_vault(s)})
            s.wait_for(lambda: "call Ann" in s.text("#editor"), timeout=30, message="the editor did not reload")
            self.assertNotIn("changed on disk", s.text("#notice"))

    @staticmethod
    def active_vault(s):
        return s.invoke("get_workspace_session")["active_vault_id"]


if __name__ == "__main__":
    unittest.main(verbosity=2)
