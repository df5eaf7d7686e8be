"""End to end: "Save diagnostics log…" from the palette writes the recent log into the file named in
its field and shows the written path; the file starts with the export's header and holds today's log.
A destination inside the log folder is refused in the core's words and nothing is written there."""
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def save_to(s, dest):
    s.run_from_palette("diagnostics log", "app.saveDiagnostics")
    s.wait_for(lambda: s.driver.switch_to.active_element.get_attribute("id") == "diagnostics-dest",
               message="the destination field did not take the focus")
    field = s.driver.find_element(By.ID, "diagnostics-dest")
    field.clear()
    field.send_keys(dest)
    s.driver.find_element(By.ID, "diagnostics-save").click()


class DiagnosticsTest(unittest.TestCase):
    def test_the_log_is_saved_where_asked_and_never_into_the_log_folder(self):
        with tovel_session(BINARY) as s:
            s.open_new_vault({"Plan.md": "# Plan\n"})
            s.wait_for(lambda: "Plan" in s.text("#tree"))
            dest = os.path.join(s.home, "report", "tovel-diagnostics.log")
            os.makedirs(os.path.dirname(dest))
            save_to(s, dest)
            s.wait_for(lambda: dest in s.text("#diagnostics-written"), message="the written path was not shown")
            with open(dest, encoding="utf-8", errors="replace", newline="") as f:
                text = f.read()
            self.assertTrue(text.startswith("Tovel diagnostics log export\nExported "), text[:200])
            days = {datetime.date.today().isoformat(), datetime.datetime.now(datetime.timezone.utc).date().isoformat()}
            self.assertTrue(any(f"\r\n===== BEGIN tovel.{day}.log =====\n" in text for day in days),
                            "today's log section is missing")

            logs = os.path.join(s.home, "state")
            before = sorted(os.listdir(logs))
            inside = os.path.join(logs, "copy.log")
            save_to(s, inside)
            s.wait_for(lambda: "inside Tovel's log directory" in s.text("#diagnostics-error"),
                       message="the refusal was not shown")
            self.assertFalse(s.driver.find_elements(By.ID, "diagnostics-written"))
            self.assertFalse(os.path.exists(inside))
            self.assertEqual(sorted(os.listdir(logs)), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
