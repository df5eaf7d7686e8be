"""End to end: a note's history in the window. Three saved versions are listed, one version's changes
show the changed word, the first version put back leaves exactly its bytes in the file, a version is
named and another copied into a new note; a deleted note is listed with its history and comes back;
a change of the note's mode is kept as a version of its own."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class HistoryTest(unittest.TestCase):
    def open_vault(self, s, folder):
        s.open_folder_as_vault(folder)
        s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="plan.md"] .tree-open'),
                   message="the notes never showed in the tree")

    def open_plan(self, s):
        """A vault holding plan.md ("Draft"), with the note open; answers the vault and the note's path."""
        vault = os.path.join(s.home, "Notes")
        os.makedirs(vault)
        note = os.path.join(vault, "plan.md")
        with open(note, "w", encoding="utf-8") as f:
            f.write("Draft")
        self.open_vault(s, vault)
        s.open_note("plan.md")
        return vault, note

    def type_and_save(self, s, path, keys, previous):
        """Types at the end of the note and waits until the save has written new bytes; answers them."""
        content = s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content")
        content.click()
        content.send_keys(Keys.CONTROL, Keys.END)
        content.send_keys(keys)
        s.wait_for(lambda: read_bytes(path) != previous and s.text("#save-state") == "Saved",
                   message="the typed text was never saved")
        return read_bytes(path)

    def notice_button(self, s, label):
        s.wait_for(lambda: any(b.text == label for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button")),
                   message=f"the notice never offered {label}")
        next(b for b in s.driver.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == label).click()

    def unfold_all(self, s):
        """Shows every burst of saves save by save."""
        while True:
            folded = s.driver.find_elements(By.CSS_SELECTOR, "#history-timeline .history-unfold")
            if not folded:
                return
            folded[0].click()

    def save_rows(self, s):
        return s.driver.find_elements(By.CSS_SELECTOR, '#history-timeline .history-row[data-class="save"]')

    def test_a_mode_change_is_its_own_version_and_typing_goes_on_after_it(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault, note = self.open_plan(s)
            self.type_and_save(s, note, " alpha", read_bytes(note))

            Select(d.find_element(By.ID, "note-mode")).select_by_value("outliner")
            s.wait_for(lambda: read_bytes(note) == b"---\nmode: outliner\n---\nDraft alpha",
                       message=f"the mode was not written: {read_bytes(note)!r}")
            # The editor goes on from what the mode change wrote: the next save is not refused as stale.
            self.type_and_save(s, note, " more", read_bytes(note))
            self.assertEqual(read_bytes(note), b"---\nmode: outliner\n---\nDraft alpha more")

            d.find_element(By.ID, "open-history").click()
            s.wait_for(lambda: s.text("#history-view h2") == "History of plan.md")
            s.wait_for(lambda: self.save_rows(s), message="the timeline never listed a save")
            self.unfold_all(s)
            changes = d.find_elements(By.CSS_SELECTOR, '#history-timeline .history-row[data-class="mode-change"]')
            self.assertEqual(len(changes), 1, s.text("#history-timeline"))
            self.assertIn("Mode changed", changes[0].text)

    def test_versions_are_listed_compared_and_the_first_restored(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault, note = self.open_plan(s)

            first = self.type_and_save(s, note, " alpha", read_bytes(note))
            second = self.type_and_save(s, note, " beta", first)
            third = self.type_and_save(s, note, Keys.ENTER + "last line", second)
            self.assertEqual(first, b"Draft alpha")
            self.assertEqual(third, b"Draft alpha beta\nlast line")

            # The timeline: saves a few seconds apart form one burst, folded under its newest save.
            d.find_element(By.ID, "open-history").click()
            s.wait_for(lambda: s.text("#history-view h2") == "History of plan.md")
            s.wait_for(lambda: self.save_rows(s), message="the timeline never listed a save")
            self.unfold_all(s)
            s.wait_for(lambda: len(self.save_rows(s)) == 3, message=s.text("#history-timeline"))
            ids = [r.get_attribute("data-id") for r in self.save_rows(s)]
            self.assertEqual(len(set(ids)), 3)

            # Newest first: the oldest save shows the first version's text exactly.
            self.save_rows(s)[2].click()
            d.find_element(By.ID, "history-show-text").click()
            s.wait_for(lambda: d.find_elements(By.ID, "history-text"))
            self.assertEqual(d.execute_script("return document.getElementById('history-text').textContent;"),
                             first.decode())

            # The middle save's changes against the version before it: the line replaced, the new word marked.
            self.save_rows(s)[1].click()
            d.find_element(By.ID, "history-show-changes").click()
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#history-diff .diff-added"), message="no diff shown")
            self.assertEqual(s.text("#history-diff .diff-removed .diff-text"), "Draft alpha")
            self.assertEqual(s.text("#history-diff .diff-added .diff-text"), "Draft alpha beta")
            marked = [m.text for m in d.find_elements(By.CSS_SELECTOR, "#history-diff .diff-added mark")]
            self.assertEqual(marked, ["alpha beta"])
            self.assertIn("1 line added, 1 removed", s.text("#history-diff-summary"))

            # Against the note now: the last line is what the note gained since.
            d.find_element(By.ID, "history-show-current").click()
            s.wait_for(lambda: "last line" in s.text("#history-diff"), message=s.text("#history-detail"))

            # The first version put back over the note: the file holds exactly its bytes, the editor too,
            # and the restore is itself a new row of the timeline.
            self.save_rows(s)[2].click()
            d.find_element(By.ID, "history-restore").click()
            self.notice_button(s, "Restore")
            s.wait_for(lambda: read_bytes(note) == first, message=f"the file holds {read_bytes(note)!r}")
            s.wait_for(lambda: s.text("#editor .cm-content") == first.decode(), message="the editor kept the old text")
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#history-timeline .history-row[data-class="restore"]'),
                       message="the restore was not listed")

            # A version named from the view carries its name in the timeline.
            self.unfold_all(s)
            self.save_rows(s)[0].click()
            field = d.find_element(By.ID, "history-label-input")
            field.send_keys("before the restore", Keys.ENTER)
            s.wait_for(lambda: "before the restore" in s.text("#history-timeline"), message="the name never showed")

            # The second version copied into a new note beside it, which opens.
            self.unfold_all(s)
            self.save_rows(s)[1].click()
            d.find_element(By.ID, "history-copy").click()
            copy = os.path.join(vault, "plan copy.md")
            s.wait_for(lambda: os.path.exists(copy), message="no copy was written")
            self.assertEqual(read_bytes(copy), second)
            s.wait_for(lambda: s.text("#note-path") == "plan copy.md", message="the copy was not opened")
            self.assertEqual(read_bytes(note), first)

    def test_a_deleted_note_is_listed_and_restored(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            for name, text in (("plan.md", "Plan\n"), ("gone.md", "Soon gone")):
                with open(os.path.join(vault, name), "w", encoding="utf-8") as f:
                    f.write(text)
            gone = os.path.join(vault, "gone.md")
            self.open_vault(s, vault)
            s.open_note("gone.md")
            kept = self.type_and_save(s, gone, " for good", read_bytes(gone))

            d.execute_script(
                "document.querySelector('.tree-note[data-path=\"gone.md\"] button[title=\"Move to the trash\"]').click();")
            # The tree asks before it moves a note to the trash.
            s.wait_for(lambda: "Move gone.md to the trash?" in s.text("#notice"))
            self.notice_button(s, "Delete")
            s.wait_for(lambda: not os.path.exists(gone), message="the note was not deleted")
            s.wait_for(lambda: s.text("#note-path") == "", message="the deleted note stayed open")

            d.find_element(By.ID, "open-history").click()
            d.find_element(By.ID, "history-tab-deleted").click()
            row = '#history-deleted-list .deleted-row[data-path="gone.md"]'
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, row), message=s.text("#history-view"))
            self.assertRegex(s.text(row), r"\d+ versions?")
            d.find_element(By.CSS_SELECTOR, row + " .deleted-restore").click()
            s.wait_for(lambda: os.path.exists(gone), message="the note never came back")
            self.assertEqual(read_bytes(gone), kept)
            s.wait_for(lambda: s.text("#note-path") == "gone.md", message="the restored note was not opened")
            s.wait_for(lambda: not d.find_elements(By.CSS_SELECTOR, row), message="it is still listed as deleted")


if __name__ == "__main__":
    unittest.main(verbosity=2)
