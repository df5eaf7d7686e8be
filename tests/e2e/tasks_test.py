"""End to end: a task due today shows in the agenda's today bucket; checking it off there writes the
done mark into the note; a due date given in the view reaches the line; an edit made from a list
older than its note is refused and offered as a reload; a repeat rule is previewed and written; the
view opens by the key the user gave it; overdue tasks move to today in one change that can be undone;
tasks picked in the list with Ctrl+click and Shift+click change state in one step, undone in one."""
import datetime
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def open_vault(s, files):
    vault = s.open_new_vault(files)
    s.wait_for(lambda: s.driver.find_element(By.ID, "tree").is_displayed() and "Chores" in text(s, "#tree"))
    return vault


def click_css(s, css):
    s.driver.execute_script("document.querySelector(arguments[0]).click();", css)


def row_css(bucket, seq):
    return f'#agenda .task-bucket[data-bucket="{bucket}"] .task-row[data-path="Chores.md"][data-seq="{seq}"]'


def shown(s, css):
    return s.driver.execute_script("return document.querySelector(arguments[0]) !== null;", css)


def text(s, css):
    # Read in one step: the views redraw while the test waits, which would strand an element handle.
    return s.driver.execute_script(
        "const el = document.querySelector(arguments[0]); return el ? el.innerText.trim() : '';", css)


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
            self.assertIn("call Bob", text(s, row_css("today", 2)))
            self.assertIn("due today", text(s, row_css("today", 2) + " .task-badges"))
            self.assertIn("plan trip", text(s, '#agenda .task-bucket[data-bucket="undated"]'))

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
            self.assertIn("due tomorrow", text(s, row_css("today", 3) + " .task-badges"))

            # The note changes behind the open list; a save from that list is refused and offered as a reload.
            click_css(s, row_css("today", 3) + " .task-edit-dates")
            changed = read(chores) + "- [ ] buy milk\n"
            write(chores, changed)
            field = d.find_element(By.CSS_SELECTOR, row_css("today", 3) + " .task-date-due")
            field.clear()
            field.send_keys(today)
            click_css(s, row_css("today", 3) + " .task-dates-save")
            s.wait_for(lambda: "changed since this list was loaded" in text(s, "#notice"),
                       message="the stale list was not reported")
            self.assertEqual(read(chores), changed)
            reload = [b for b in d.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Reload the list"]
            self.assertEqual(len(reload), 1, text(s, "#notice"))
            reload[0].click()
            s.wait_for(lambda: shown(s, '#agenda .task-row[data-seq="4"]') and "buy milk" in text(s, "#agenda"),
                       message="the reloaded list does not show the note as it is now")

            # A repeat rule typed in the view: previewed by the core, then written into the line.
            click_css(s, row_css("today", 3) + " .task-edit-rule")
            rule = d.find_element(By.CSS_SELECTOR, row_css("today", 3) + " .task-rule-input")
            rule.send_keys("every week")
            s.wait_for(lambda: "every week; next on" in text(s, row_css("today", 3) + " .task-rule-preview"),
                       message="the rule preview never came")
            click_css(s, row_css("today", 3) + " .task-rule-save")
            s.wait_for(lambda: re.search(r"- \[ \] plan trip .*🔁 every week", read(chores)),
                       message="the rule never reached the line")
            s.wait_for(lambda: "repeats" in text(s, row_css("today", 3) + " .task-badges"))

    def test_the_view_opens_by_its_key_and_moves_overdue_tasks_to_today_and_back(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            day = datetime.date.today()
            ago = lambda n: (day - datetime.timedelta(days=n)).isoformat()  # noqa: E731
            start = f"- [ ] sweep 📅 {ago(3)}\n- [ ] mop ⏳ {ago(9)} 📅 {ago(2)}\n- [ ] dust\n"
            vault = open_vault(s, {"Chores.md": start})
            chores = os.path.join(vault, "Chores.md")
            d.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: shown(s, '#keybindings tr[data-command="app.tasks"] .key-change'),
                       message="the key bindings do not list the tasks view")
            click_css(s, '#keybindings tr[data-command="app.tasks"] .key-change')
            s.wait_for(lambda: "Press the new keys" in text(s, '#keybindings tr[data-command="app.tasks"]'))
            ActionChains(d).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys("k") \
                .key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
            s.wait_for(lambda: "mod+alt+k" in read(s.config), message="the key never reached config.toml")
            click_css(s, "#settings-close")
            self.assertFalse(d.find_element(By.ID, "tasks-view").is_displayed())
            ActionChains(d).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys("k") \
                .key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
            s.wait_for(lambda: shown(s, row_css("overdue", 1)) and shown(s, row_css("overdue", 0)),
                       message="the key did not open the agenda with both overdue tasks")
            self.assertIn("3 days overdue", text(s, row_css("overdue", 0) + " .task-badges"))

            # One bulk change gives both today as their due date; its undo puts back what each line had.
            click_css(s, '#agenda .task-move-overdue')
            today = day.isoformat()
            moved = f"- [ ] sweep 📅 {today}\n- [ ] mop ⏳ {ago(9)} 📅 {today}\n- [ ] dust\n"
            s.wait_for(lambda: read(chores) == moved, message="the overdue tasks were not moved to today")
            s.wait_for(lambda: "2 tasks now due today" in text(s, "#notice"))
            s.wait_for(lambda: not shown(s, '#agenda .task-bucket[data-bucket="overdue"]'))
            undo = [b for b in d.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Undo"]
            self.assertEqual(len(undo), 1, text(s, "#notice"))
            undo[0].click()
            s.wait_for(lambda: read(chores) == start, message="the undo did not put the due dates back")
            s.wait_for(lambda: shown(s, row_css("overdue", 1)) and shown(s, row_css("overdue", 0)))

    def test_tasks_picked_in_the_list_are_set_done_in_one_change(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            today = datetime.date.today().isoformat()
            vault = open_vault(s, {"Chores.md": "- [ ] sweep\n- [ ] mop\n- [ ] dust\n- [ ] rest\n",
                                   "Errands.md": "- [ ] post letter\n"})
            d.find_element(By.ID, "open-tasks").click()
            s.wait_for(lambda: shown(s, "#tasks-tab-list"), message="the tasks view has no list tab")
            click_css(s, "#tasks-tab-list")
            row = lambda path, seq: f'#task-list .task-row[data-path="{path}"][data-seq="{seq}"]'  # noqa: E731
            s.wait_for(lambda: shown(s, row("Errands.md", 0)) and shown(s, row("Chores.md", 3)),
                       message="the list does not show every task")

            def click(css, key):
                el = d.find_element(By.CSS_SELECTOR, css + " .task-text")
                ActionChains(d).key_down(key).click(el).key_up(key).perform()

            # sweep to dust by Shift, then the letter by Ctrl; rest stays as it is.
            click(row("Chores.md", 0), Keys.CONTROL)
            click(row("Chores.md", 2), Keys.SHIFT)
            click(row("Errands.md", 0), Keys.CONTROL)
            s.wait_for(lambda: "4 tasks picked" in text(s, "#task-bulk"), message=text(s, "#task-list"))
            click_css(s, "#task-bulk-done")
            done = f"- [x] sweep ✅ {today}\n- [x] mop ✅ {today}\n- [x] dust ✅ {today}\n- [ ] rest\n"
            s.wait_for(lambda: read(os.path.join(vault, "Chores.md")) == done,
                       message=f"Chores.md holds {read(os.path.join(vault, 'Chores.md'))!r}")
            s.wait_for(lambda: read(os.path.join(vault, "Errands.md")) == f"- [x] post letter ✅ {today}\n")
            s.wait_for(lambda: "4 tasks set to done" in text(s, "#notice"))
            s.wait_for(lambda: not shown(s, "#task-bulk"), message="the picked rows stayed picked")
            # Its undo puts every line back as it was.
            undo = [b for b in d.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Undo"]
            self.assertEqual(len(undo), 1, text(s, "#notice"))
            undo[0].click()
            s.wait_for(lambda: read(os.path.join(vault, "Chores.md")) == "- [ ] sweep\n- [ ] mop\n- [ ] dust\n- [ ] rest\n",
                       message=f"Chores.md holds {read(os.path.join(vault, 'Chores.md'))!r}")
            s.wait_for(lambda: read(os.path.join(vault, "Errands.md")) == "- [ ] post letter\n")
            s.wait_for(lambda: "4 tasks put back" in text(s, "#notice"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
