"""End to end: the editor's text reaches the note through the snapshot commit, and unsaved text an
earlier session left in a note's recovery slot is offered when the note opens and restored on request."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def fnv1a64_hex(data: bytes) -> str:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class RecoveryTest(unittest.TestCase):
    def open_vault(self, s, folder):
        s.open_folder_as_vault(folder)
        s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="a.md"] .tree-open'),
                   message="the note never showed in the tree")

    def test_typed_text_is_committed_to_the_note(self):
        with tovel_session(BINARY) as s:
            folder = os.path.join(s.home, "notes")
            os.makedirs(folder)
            with open(os.path.join(folder, "a.md"), "w", encoding="utf-8") as f:
                f.write("first line\n")
            self.open_vault(s, folder)
            s.open_note("a.md")
            content = s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys("typed ")
            s.wait_for(lambda: "typed " in read(os.path.join(folder, "a.md")), message="the text never reached the note")
            s.wait_for(lambda: s.text("#save-state") == "Saved", message="the editor never said Saved")

    def test_unsaved_text_of_an_earlier_session_is_offered_and_restored(self):
        with tovel_session(BINARY) as s:
            folder = os.path.join(s.home, "notes")
            os.makedirs(folder)
            with open(os.path.join(folder, "a.md"), "w", encoding="utf-8") as f:
                f.write("on disk\n")
            self.open_vault(s, folder)
            vault_id = s.invoke("list_vaults")[0]["id"]
            s.invoke("write_recovery", {"vaultId": vault_id, "relPath": "a.md", "contents": "kept from the crash\n",
                                        "baselineHash": fnv1a64_hex(b"on disk\n")})
            s.open_note("a.md")
            s.wait_for(lambda: "unsaved changes from an earlier session" in s.text("#notice"),
                       message="the unsaved changes were never offered")
            restore = [b for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Restore them"]
            self.assertEqual(len(restore), 1)
            restore[0].click()
            s.wait_for(lambda: read(os.path.join(folder, "a.md")) == "kept from the crash\n",
                       message="the slot's text never reached the note")
            s.wait_for(lambda: "kept from the crash" in s.text("#editor"), message="the editor never showed it")
            self.assertIsNone(s.invoke("read_recovery", {"vaultId": vault_id, "relPath": "a.md"}))

    def test_a_draft_whose_note_is_gone_is_recovered_as_that_note(self):
        with tovel_session(BINARY) as s:
            folder = os.path.join(s.home, "notes")
            os.makedirs(folder)
            with open(os.path.join(folder, "a.md"), "w", encoding="utf-8") as f:
                f.write("present\n")
            self.open_vault(s, folder)
            vault_id = s.invoke("list_vaults")[0]["id"]
            s.invoke("write_recovery", {"vaultId": vault_id, "relPath": "gone/b.md", "contents": "saved words\n",
                                        "baselineHash": fnv1a64_hex(b"")})
            s.driver.find_element(By.ID, "drafts").click()
            s.wait_for(lambda: "missing note is kept" in s.text("#notice"), message="the drafts were never listed")
            recover = [b for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Recover gone/b.md"]
            self.assertEqual(len(recover), 1)
            recover[0].click()
            s.wait_for(lambda: s.text("#note-path") == "gone/b.md", message="the recovered note never opened")
            self.assertEqual(read(os.path.join(folder, "gone", "b.md")), "saved words\n")
            self.assertEqual(s.invoke("list_orphaned_drafts", {"vaultId": vault_id}), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
