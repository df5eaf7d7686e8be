"""End to end: notes the program cannot write or cannot decode. A refused save does not keep the user
in the note (its text stays in the recovery slot, its tab says why, and coming back offers it); a
note that cannot be written, or is not UTF-8, opens read-only with a banner and is never written."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def immutable(path, on):
    # The immutable flag refuses every write, also root's (the tests run as root).
    return subprocess.run(["chattr", "+i" if on else "-i", path], capture_output=True).returncode == 0


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class UnwritableTest(unittest.TestCase):
    def open_vault(self, s, files):
        folder = os.path.join(s.home, "notes")
        os.makedirs(folder)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        s.open_folder_as_vault(folder)
        s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="b.md"] .tree-open'),
                   message="the notes never showed in the tree")
        return folder

    def editable(self, s):
        return s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content").get_attribute("contenteditable")

    def test_a_refused_save_never_keeps_the_user_in_the_note(self):
        with tovel_session(BINARY) as s:
            folder = self.open_vault(s, {"a.md": b"on disk\n", "b.md": b"other\n"})
            locked = os.path.join(folder, "a.md")
            s.open_note("a.md")
            if not immutable(locked, True):
                self.skipTest("chattr +i needs root on a filesystem with the flag")
            try:
                content = s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content")
                content.click()
                content.send_keys("typed ")
                s.wait_for(lambda: s.text("#save-state") == "Not saved", message="the refused save was never shown")
                # The reason in the core's words, once, after the note's name.
                s.wait_for(lambda: "a.md could not be saved: permission denied" in s.text("#notice"),
                           message="the refusal never named its reason")
                # Another note opens (in a new tab, so the locked note's tab stays to be read).
                s.driver.execute_script(
                    "document.querySelector('.tree-note[data-path=\"b.md\"] .tree-open')"
                    ".dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}));")
                s.wait_for(lambda: s.text("#note-path") == "b.md", message="the other note never opened")
                mark = '.tab[data-path="a.md"] .tab-unsaved'
                s.wait_for(lambda: "permission denied" in s.text(mark), message="the tab never said why it is unsaved")
                # Today's page (Ctrl+J) opens too, from the note with the refused save (in its tab).
                s.driver.find_element(By.CSS_SELECTOR, '.tab[data-path="a.md"] .tab-open').click()
                s.wait_for(lambda: s.text("#note-path") == "a.md", message="the note never came back")
                s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content").click()
                ActionChains(s.driver).key_down(Keys.CONTROL).send_keys("j").key_up(Keys.CONTROL).perform()
                s.wait_for(lambda: s.text("#note-path").startswith("journal/"), message="Ctrl+J never left the note")
                vault_id = s.invoke("list_vaults")[0]["id"]
                slot = s.invoke("read_recovery", {"vaultId": vault_id, "relPath": "a.md"})
                self.assertIn("typed ", slot["contents"])
                # Back to the note: it opens read-only and offers the text kept in its slot.
                s.open_note("a.md")
                s.wait_for(lambda: "a.md has unsaved changes that could not be saved (permission denied)"
                           in s.text("#notice"), message="the kept text was never offered")
                self.assertIn("cannot be written", s.text("#editor .note-banner"))
                self.assertEqual(self.editable(s), "false")
                self.assertEqual(read_bytes(locked), b"on disk\n")
            finally:
                immutable(locked, False)

    def test_a_note_that_cannot_be_written_or_decoded_opens_read_only(self):
        cases = [
            # name, bytes, made immutable, banner words, text shown
            ("c.md", b"caf\xe9 \xff ok\n", False, "not UTF-8", "caf\ufffd \ufffd ok"),
            ("d.md", b"locked words\n", True, "cannot be written", "locked words"),
        ]
        for name, data, lock, banner, shown in cases:
            with self.subTest(name=name), tovel_session(BINARY) as s:
                folder = self.open_vault(s, {name: data, "b.md": b"other\n"})
                path = os.path.join(folder, name)
                if lock and not immutable(path, True):
                    self.skipTest("chattr +i needs root on a filesystem with the flag")
                try:
                    s.open_note(name)
                    s.wait_for(lambda: banner in s.text("#editor .note-banner"), message=f"{name} had no banner")
                    self.assertIn(shown, s.text("#editor .cm-content"))
                    self.assertEqual(self.editable(s), "false")
                    # Keys typed over the note go nowhere, and leaving it writes nothing back.
                    s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content").click()
                    ActionChains(s.driver).send_keys("x").perform()
                    self.assertNotIn("x", s.text("#editor .cm-content").replace("ok", ""))
                    s.open_note("b.md")
                    self.assertTrue(s.driver.find_element(By.CSS_SELECTOR, "#editor .note-banner").get_attribute("hidden"))
                    self.assertEqual(self.editable(s), "true")
                    s.close_program()
                    self.assertEqual(read_bytes(path), data)
                finally:
                    if lock:
                        immutable(path, False)


if __name__ == "__main__":
    unittest.main()
