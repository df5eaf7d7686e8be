"""End to end: the editor's text reaches the note through the snapshot commit, and unsaved text an
earlier session left in a note's recovery slot is offered when the note opens and restored on request,
also when the program was killed a moment after the window lost focus."""
import os
import shutil
import sys
import tempfile
import time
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
    def open_vault(self, s, folder, text):
        """Opens `folder` as a vault holding one note, a.md, with `text`."""
        os.makedirs(folder)
        with open(os.path.join(folder, "a.md"), "w", encoding="utf-8") as f:
            f.write(text)
        s.open_folder_as_vault(folder)
        s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="a.md"] .tree-open'),
                   message="the note never showed in the tree")

    def test_typed_text_is_committed_to_the_note(self):
        with tovel_session(BINARY) as s:
            folder = os.path.join(s.home, "notes")
            self.open_vault(s, folder, "first line\n")
            s.open_note("a.md")
            content = s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys("typed ")
            s.wait_for(lambda: "typed " in read(os.path.join(folder, "a.md")), message="the text never reached the note")
            s.wait_for(lambda: s.text("#save-state") == "Saved", message="the editor never said Saved")

    def test_unsaved_text_of_an_earlier_session_is_offered_and_restored(self):
        with tovel_session(BINARY) as s:
            folder = os.path.join(s.home, "notes")
            self.open_vault(s, folder, "on disk\n")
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
            self.open_vault(s, folder, "present\n")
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

    def test_text_typed_just_before_a_kill_is_offered_after_the_restart(self):
        home = tempfile.mkdtemp(prefix="tovel-e2e-")
        try:
            with tovel_session(BINARY, home=home) as s:
                folder = os.path.join(home, "notes")
                self.open_vault(s, folder, "on disk\n")
                s.open_note("a.md")
                content = s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content")
                content.click()
                content.send_keys("last words")
                # Another program takes the focus, and the program is killed 0.3 s after the typing:
                # before the note's save and the slot's interval would have written anything.
                s.driver.execute_script("window.dispatchEvent(new FocusEvent('blur'));")
                time.sleep(0.3)
                s.kill_program()
            self.assertEqual(read(os.path.join(folder, "a.md")), "on disk\n", "the save ran before the kill")
            with tovel_session(BINARY, home=home) as s:
                s.wait_for(lambda: s.text("#note-path") == "a.md", message="the last note did not open again")
                s.wait_for(lambda: "unsaved changes from an earlier session" in s.text("#notice"),
                           message="the text typed before the kill was not offered")
                restore = [b for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Restore them"]
                self.assertEqual(len(restore), 1)
                restore[0].click()
                s.wait_for(lambda: "last words" in read(os.path.join(folder, "a.md")),
                           message="the kept text never reached the note")
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
