"""End to end: a task due today shows in the agenda's today bucket; checking it off there writes the
done mark into the note; a due date given in the view reaches the line; an edit made from a list
older than its note is refused and offered as a reload."""
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def open_vault(s, files):
    d = s.driver
    vault = os.path.join(s.home, "Notes")
    os.makedirs(vault)
    for rel, text in files.items():
        write(os.path.join(vault, rel), text)
    s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed())
    d.find_element(By.ID, "vault-path").send_keys(vault)
    d.find_element(By.ID, "vault-open-folder").click()
    s.wait_for(lambda: d.find_element(By.ID, "tree").is_displayed() and "Chores" in s.text("#tree"))
    return vault


def click_css(s, css):
    s.driver.execute_script("document.querySelector(arguments[0]).click();", css)


def row_css(bucket, seq):
    return f'#agenda .task-bucket[data-bucket="{bucket}"] .task-row[data-path="Chores.md"][data-seq="{seq}"]'


def shown(s, css):
    return s.driver.execute_script("return document.querySelector(arguments[0]) !== null;", css)


class TasksTest(unittest.TestCase):
    def test_agenda_checks_off_and_dates_tasks_and_reloads_a_stale_list(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            # The program and the page read the same local clock as this test.
            today = datetime.date.today().isoformat()
            tomorrow = (datetime.date.today() + datetime.timedelta(days=1)).isoformat()
            start = f"# Chores\n\n- [ ] call Bob 📅 {today}\n- [ ] plan trip\n"
            vault = open_vault(s, {"Chores.md": start})
            chores = os.path.join(vault, "Chores.md")

            d.find_element(By.ID, "open-tasks").click()
            s.wait_for(lambda: shown(s, row_css("today", 2)), message="the task due today is not under Today")
            self.assertIn("call Bob", s.text(row_css("today", 2)))
            self.assertIn("due today", s.text(row_css("today", 2) + " .task-badges"))
            self.assertIn("plan trip", s.text('#agenda .task-bucket[data-bucket="undated"]'))

            # Checking it off in the view: the core writes the done mark with today's date.
            d.find_element(By.CSS_SELECTOR, row_css("today", 2) + " .task-check").click()
            s.wait_for(lambda: read(chores) == f"# Chores\n\n- [x] call Bob 📅 {today} ✅ {today}\n- [ ] plan trip\n",
                       message="the note never gained the done mark")
            s.wait_for(lambda: not shown(s, row_css("today", 2)) and shown(s, '#agenda .task-bucket[data-bucket="done"]'),
                       message="the checked task did not leave Today for Done")

            # A due date for the undated task, typed in its date editor.
            click_css(s, row_css("undated", 3) + " .task-edit-dates")
            due = d.find_element(By.CSS_SELECTOR, row_css("undated", 3) + " .task-date-due")
            due.send_keys(tomorrow)
            click_css(s, row_css("undated", 3) + " .task-dates-save")
            s.wait_for(lambda: read(chores).endswith(f"- [ ] plan trip 📅 {tomorrow}\n"),
                       message="the due date never reached the line")
            # Due tomorrow falls inside the warning days: the task now stands under Today.
            s.wait_for(lambda: shown(s, row_css("today", 3)), message="the dated task did not move to Today")
            self.assertIn("due tomorrow", s.text(row_css("today", 3) + " .task-badges"))

            # The note changes behind the open list; a save from that list is refused and offered as a reload.
            click_css(s, row_css("today", 3) + " .task-edit-dates")
            changed = read(chores) + "- [ ] buy milk\n"
            write(chores, changed)
            field = d.find_element(By.CSS_SELECTOR, row_css("today", 3) + " .task-date-due")
            field.clear()
            field.send_keys(today)
            click_css(s, row_css("today", 3) + " .task-dates-save")
            s.wait_for(lambda: "changed since this list was loaded" in s.text("#notice"),
                       message="the stale list was not reported")
            self.assertEqual(read(chores), changed)
            reload = [b for b in d.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Reload the list"]
            self.assertEqual(len(reload), 1, s.text("#notice"))
            reload[0].click()
            s.wait_for(lambda: shown(s, '#agenda .task-row[data-seq="4"]') and "buy milk" in s.text("#agenda"),
                       message="the reloaded list does not show the note as it is now")


if __name__ == "__main__":
    unittest.main(verbosity=2)
