"""End to end: the "Unresolved links" view lists every link that names no note, a source opens its
note and Create makes the missing one; "Rescan vault" runs from the palette."""
import os
import sys
import unittest

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

TARGETS = "return [...document.querySelectorAll('#unresolved-list .unresolved-target')].map(t => t.textContent);"




class UnresolvedTest(unittest.TestCase):
    def test_listed_opened_created_and_found_again_after_a_rescan(self):
        with tovel_session(BINARY) as s:
            vault = s.open_new_vault({
                "a.md": "see [[Missing page]] here\n",
                "b.md": "[[Missing page]] and [[Other gap]]\n",
                "c.md": "back to [[a]]\n",
            })
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="c.md"]'))
            s.run_from_palette("unresolved", "view.unresolved")
            s.wait_for(lambda: s.driver.execute_script(TARGETS) == ["[[Missing page]]", "[[Other gap]]"],
                       message="the missing notes were not listed")
            self.assertEqual(s.text("#unresolved-summary"), "3 links to 2 missing notes")
            sources = s.driver.execute_script(
                "return [...document.querySelectorAll('.unresolved-row[data-target=\"Missing page\"] .ref-open')]"
                ".map(b => b.title);")
            self.assertEqual(sources, ["a.md", "b.md"])

            # A source opens its note.
            s.driver.find_element(By.CSS_SELECTOR, '#unresolved-list [aria-label="Open b.md"]').click()
            s.wait_for(lambda: s.text("#note-path") == "b.md", message="the source note was not opened")

            # Create makes the missing note and opens it; the list no longer has it.
            s.run_from_palette("unresolved", "view.unresolved")
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '#unresolved-list [aria-label="Create Other gap"]'))
            s.driver.find_element(By.CSS_SELECTOR, '#unresolved-list [aria-label="Create Other gap"]').click()
            s.wait_for(lambda: s.text("#note-path") == "Other gap.md", message="the missing note was not made")
            self.assertTrue(os.path.exists(os.path.join(vault, "Other gap.md")))

            # A note written beside the window is in the list after "Rescan vault".
            with open(os.path.join(vault, "d.md"), "w", encoding="utf-8") as f:
                f.write("[[Brand new gap]]\n")
            s.run_from_palette("rescan", "vault.rescan")
            s.wait_for(lambda: "was rescanned." in s.text("#notice"), message="the rescan did not finish")
            s.run_from_palette("unresolved", "view.unresolved")
            s.wait_for(lambda: s.driver.execute_script(TARGETS) == ["[[Brand new gap]]", "[[Missing page]]"],
                       message="the list was not as the vault now is")


if __name__ == "__main__":
    unittest.main(verbosity=2)
