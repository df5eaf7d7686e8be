"""End to end: the folder of the open vault disappears behind the window's back (moved, or deleted and
made again). The window says so by the vault's name instead of an empty tree and the platform's error
text, the folder can be located again, and the text typed meanwhile is offered from its recovery slot."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class VanishedVaultTest(unittest.TestCase):
    def lose_and_locate(self, take_away, locate_at):
        """Opens a vault, types in its note, lets `take_away(vault)` remove the folder, checks what the
        window says, then locates the folder at `locate_at(vault)` and answers (session, folder)."""
        with tovel_session(BINARY) as s:
            vault = s.open_new_vault({"a.md": "first\n"})
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="a.md"]'))
            s.open_note("a.md")
            content = s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys("typed while it went")
            s.wait_for(lambda: "typed while it went" in read(os.path.join(vault, "a.md")),
                       message="the first words were never saved")
            content.send_keys(" and more")
            take_away(vault)
            panel = s.driver.find_element(By.ID, "vault-gone")
            s.wait_for(lambda: panel.is_displayed(), message="the window never said the folder is gone")
            self.assertIn("The folder of Notes is gone", s.text("#vault-gone"))
            body = s.text("body")
            for raw in ("os error", "io error", "No notes yet."):
                self.assertNotIn(raw, body)
            # Typing on while the folder is gone is kept too, and still says nothing raw.
            content.send_keys(" still")
            s.driver.execute_script("window.dispatchEvent(new FocusEvent('blur'));")
            vault_id = s.invoke("list_vaults")[0]["id"]
            s.wait_for(lambda: (s.invoke("read_recovery", {"vaultId": vault_id, "relPath": "a.md"}) or {})
                       .get("contents", "").endswith("and more still"), message="the slot never held the text")
            self.assertNotIn("os error", s.text("body"))
            # The editor's save of that text is refused and then held until the user decides. Before it
            # is tried, a folder made again could take it: one that gets the old folder's inode number
            # back cannot be told from the vault's own, and the text would be saved rather than offered.
            s.wait_for(lambda: s.driver.find_element(By.ID, "save-state").get_attribute("data-state") == "failed",
                       message="the refused save was never held")

            folder = locate_at(vault)
            s.driver.find_element(By.ID, "vault-gone-find").click()
            field = s.driver.find_element(By.ID, "vault-gone-path")
            field.clear()
            field.send_keys(folder)
            s.driver.find_element(By.ID, "vault-gone-open").click()
            s.wait_for(lambda: not panel.is_displayed(), message="the located folder was not taken")
            s.wait_for(lambda: s.text("#note-path") == "a.md", message="the located vault never showed its note")
            s.wait_for(lambda: "unsaved changes" in s.text("#notice"), message="the kept text was never offered")
            restore = [b for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Restore them"]
            self.assertEqual(len(restore), 1)
            restore[0].click()
            s.wait_for(lambda: read(os.path.join(folder, "a.md")) == "first\ntyped while it went and more still",
                       message="the kept text never reached the located note")
            self.assertEqual([v["path"] for v in s.invoke("list_vaults")], [folder])

    def test_a_moved_folder_is_located_at_its_new_place(self):
        def moved(vault):
            return vault + "-moved"
        self.lose_and_locate(lambda vault: shutil.move(vault, moved(vault)), moved)

    def test_a_folder_deleted_and_made_again_is_confirmed_at_its_place(self):
        def remake(vault):
            # Put back from a copy taken after the last save.
            os.makedirs(vault)
            with open(os.path.join(vault, "a.md"), "w", encoding="utf-8") as f:
                f.write("first\ntyped while it went")
            return vault
        self.lose_and_locate(shutil.rmtree, remake)

    def test_a_vault_whose_folder_is_gone_can_be_closed(self):
        with tovel_session(BINARY) as s:
            vault = s.open_new_vault({"a.md": "first\n"})
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="a.md"]'))
            s.open_note("a.md")
            shutil.rmtree(vault)
            panel = s.driver.find_element(By.ID, "vault-gone")
            s.wait_for(lambda: panel.is_displayed(), message="the window never said the folder is gone")
            s.driver.find_element(By.ID, "vault-gone-close").click()
            s.wait_for(lambda: s.driver.find_element(By.ID, "vault-path").is_displayed(),
                       message="the vault list did not come back")
            self.assertFalse(panel.is_displayed())
            self.assertEqual(s.invoke("list_vaults"), [])
            self.assertEqual(s.text("#note-path"), "")
            # A restart does not try the closed vault again.
            s.wait_for(lambda: s.invoke("get_workspace_session")["active_vault_id"] is None,
                       message="the session still names the closed vault")


if __name__ == "__main__":
    unittest.main(verbosity=2)
