"""End to end: the web clipper page connects Firefox; the storage view sums the vault up, says where
an attachment is mentioned and saves a copy of it; the unresolved-links view lists a link to no page
and creates it; the History view shows the health of page history; the palette rescans the vault."""
import glob
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
PICTURE = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24  # only its bytes matter: it is copied, never decoded


def click(s, css):
    s.driver.execute_script("document.querySelector(arguments[0]).click();", css)




class StorageClipperTest(unittest.TestCase):
    def test_clipper_page_connects_firefox_and_the_journal_template_opens(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            s.open_new_vault({"Start.md": "hello\n"})
            s.wait_for(lambda: "Start" in s.text("#tree"))
            d.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: d.find_element(By.ID, "clipper-state").get_attribute("data-state") == "notSetUp")
            self.assertIn("No clip has reached this vault yet", s.text("#clipper-last"))
            folder = os.path.join(s.home, ".mozilla", "native-messaging-hosts")
            self.assertFalse(glob.glob(os.path.join(folder, "*.json")))
            click(s, "#clipper-connect")
            s.wait_for(lambda: d.find_element(By.ID, "clipper-state").get_attribute("data-state") == "connected",
                       message="the clipper did not read as connected")
            manifests = glob.glob(os.path.join(folder, "*.json"))
            self.assertEqual(len(manifests), 1)
            with open(manifests[0], encoding="utf-8") as f:
                manifest = json.load(f)
            self.assertEqual(manifest["type"], "stdio")
            self.assertEqual(os.path.realpath(manifest["path"]), os.path.realpath(BINARY))
            self.assertIn(manifests[0], s.text("#clipper-manifest"))
            with open(manifests[0][:-len(".json")] + ".data-root", encoding="utf-8") as f:
                self.assertEqual(os.path.realpath(f.read().strip()), os.path.realpath(s.data))

            # The journal's template is made when missing and opened in the editor.
            vault = os.path.join(s.home, "Notes")
            self.assertFalse(os.path.exists(os.path.join(vault, "templates", "journal.md")))
            click(s, "#journal-template-edit")
            s.wait_for(lambda: s.text("#note-path") == "templates/journal.md", message="the template was not opened")
            self.assertTrue(os.path.isfile(os.path.join(vault, "templates", "journal.md")))

    def test_storage_unresolved_links_history_health_and_rescan(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = s.open_new_vault({"Start.md": "See ![[assets/used.png]] and [[Missing page]].\n",
                                      "Other.md": "Also [[Missing page]].\n"})
            for name in ("used.png", "stray.png"):
                os.makedirs(os.path.join(vault, "assets"), exist_ok=True)
                with open(os.path.join(vault, "assets", name), "wb") as f:
                    f.write(PICTURE)
            s.wait_for(lambda: "Start" in s.text("#tree"))
            s.open_note("Start.md")

            # Storage: the summary counts both pictures, the inventory names the note that uses one.
            d.find_element(By.ID, "open-storage").click()
            s.wait_for(lambda: "2 files" in s.text("#storage-summary"), message="the summary did not count the attachments")
            self.assertIn("2 notes", s.text("#storage-summary"))
            click(s, "#storage-inventory > summary")
            row = '#storage-view .storage-asset[data-path="assets/used.png"]'
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, row))
            click(s, f"{row} .storage-where-used")
            s.wait_for(lambda: "Start.md" in s.text(f"{row} .storage-asset-out"), message="the mention was not listed")
            self.assertNotIn("Other.md", s.text(f"{row} .storage-asset-out"))

            # Save as: a relative path is refused by the window, a folder that is not there by the core
            # in its words, and a full path gets the copy.
            click(s, f"{row} .storage-save-as")
            field = s.wait_for(lambda: d.find_element(By.CSS_SELECTOR, f"{row} .storage-dest"))
            field.send_keys("copy.png", Keys.ENTER)
            s.wait_for(lambda: "full path" in s.text(f"{row} .storage-asset-out .setting-error"))
            field = d.find_element(By.CSS_SELECTOR, f"{row} .storage-dest")
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(os.path.join(s.home, "no-such-folder", "copy.png"), Keys.ENTER)
            s.wait_for(lambda: "No such file or directory" in s.text(f"{row} .storage-asset-out .setting-error"),
                       message="the core's refusal was not shown")
            dest = os.path.join(s.home, "copy.png")
            field = d.find_element(By.CSS_SELECTOR, f"{row} .storage-dest")
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(dest, Keys.ENTER)
            s.wait_for(lambda: os.path.isfile(dest), message="the copy was not written")
            with open(dest, "rb") as f:
                self.assertEqual(f.read(), PICTURE)
            self.assertTrue(os.path.isfile(os.path.join(vault, "assets", "used.png")))

            # Unresolved links: the missing page is listed once with both notes; choosing it creates it.
            s.run_from_palette("unresolved", "view.unresolved")
            target = '#unresolved-view .unresolved-row[data-target="Missing page"]'
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, target), message="the unresolved link was not listed")
            self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, f"{target} .ref-open")), 2)
            click(s, f'{target} [aria-label="Create Missing page"]')
            s.wait_for(lambda: s.text("#note-path") == "Missing page.md", message="the link's note was not opened")
            s.wait_for(lambda: os.path.isfile(os.path.join(vault, "Missing page.md")))

            # History: a healthy history says so by naming no loss.
            d.find_element(By.ID, "open-history").click()
            s.wait_for(lambda: d.find_element(By.ID, "history-health").get_attribute("data-degraded") == "false",
                       message="the history health was not read")
            self.assertEqual(s.text("#history-health"), "")

            # Rescan: run from the palette, it says when the index has read the files again.
            click(s, "#history-close")
            s.run_from_palette("rescan", "vault.rescan")
            s.wait_for(lambda: "was rescanned" in s.text("#notice"), message="the rescan did not report")


if __name__ == "__main__":
    unittest.main(verbosity=2)
