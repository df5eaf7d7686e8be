"""End to end: dates and times are written one way across the window, in the interface language: a
note's last change in the tags view and the days of the journal strip, relative while recent."""
import calendar
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
CHANGED = calendar.timegm((2026, 3, 5, 14, 30, 0))  # 5 March 2026, 14:30 UTC


class DatesTest(unittest.TestCase):
    def test_the_tags_view_and_the_journal_strip_write_dates_in_the_interface_language(self):
        home = tempfile.mkdtemp(prefix="tovel-e2e-")
        env = {"TZ": "UTC"}
        try:
            with tovel_session(BINARY, home=home, env=env) as s:
                vault = s.open_new_vault({"Plan.md": "# Plan\n\nA line #work\n"})
                os.utime(os.path.join(vault, "Plan.md"), (CHANGED, CHANGED))
                s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Plan.md"]'))
                s.invoke("set_ui_language", {"language": "de"})
                s.close_program()
            with tovel_session(BINARY, home=home, env=env) as s:
                d = s.driver
                s.wait_for(lambda: s.text("#vault-name") == "Notes", message="the vault did not open again")
                d.find_element(By.ID, "open-tags").click()
                s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#tag-list .tag[data-tag="work"]'),
                           message="the tag was never listed")
                d.find_element(By.CSS_SELECTOR, '#tag-list .tag[data-tag="work"]').click()
                s.wait_for(lambda: "Plan" in s.text("#tag-notes"), message="the tagged note was never listed")
                self.assertEqual(s.text("#tag-notes .search-path"), "05.03.2026, 14:30")
                # Today's page is named as today, in the same language.
                d.find_element(By.ID, "today").click()
                s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#journal-strip .journal-day.current"),
                           message="today's page is not in the journal strip")
                self.assertEqual(s.text("#journal-strip .journal-day.current"), "Heute")
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
