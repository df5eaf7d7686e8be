"""End to end: task reminders reach the desktop's notification server on the test's own bus. Switched
off with a time at the next minute, none comes; switched on at the next minute with one task due
today, one Notify arrives within 70 s naming the task, and clicking it opens the agenda. The page may
notify from its start, with no permission asked."""
import datetime
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from notification_server import serving_notifications  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def shown(s, css):
    return s.driver.execute_script(
        "const el = document.querySelector(arguments[0]); return Boolean(el && el.offsetParent);", css)


def next_minute():
    """The next whole minute of the local clock as "HH:MM", once at least 15 s remain before it starts
    (so the setting lands before that minute), and the time it starts."""
    while datetime.datetime.now().second > 45:
        time.sleep(1)
    now = datetime.datetime.now()
    start = now.replace(second=0, microsecond=0) + datetime.timedelta(minutes=1)
    return start.strftime("%H:%M"), start


def set_reminders(s, enabled, at):
    """Through Settings, as a person does: the time typed and committed, then the switch."""
    s.run_from_palette("reminder settings", "reminders.settings")
    s.wait_for(lambda: shown(s, "#setting-notifications-time-of-day"), message="the reminder settings are not shown")
    s.driver.execute_script(
        "const f = document.querySelector('#setting-notifications-time-of-day');"
        "f.value = arguments[0]; f.dispatchEvent(new Event('change'));", at)
    s.wait_for(lambda: f'time_of_day = "{at}"' in s.config_text(), message="the reminder time was not written")
    # Read and clicked in one step: the section is drawn afresh after each write.
    s.driver.execute_script(
        "const box = document.querySelector('#setting-notifications-enabled');"
        "if (box.checked !== arguments[0]) box.click();", enabled)
    want = "true" if enabled else "false"
    s.wait_for(lambda: re.search(rf"\[notifications\][^\[]*enabled = {want}", s.config_text()),
               message="the reminder switch was not written")
    s.driver.find_element(By.ID, "settings-close").click()


class RemindersTest(unittest.TestCase):
    def test_a_reminder_comes_at_the_chosen_minute_only_while_switched_on(self):
        folder = tempfile.mkdtemp(prefix="tovel-notify-")
        self.addCleanup(shutil.rmtree, folder, True)
        with serving_notifications(folder) as server, \
                tovel_session(BINARY, env={"DBUS_SESSION_BUS_ADDRESS": server.address}) as s:
            today = datetime.date.today().isoformat()
            s.open_new_vault({"Chores.md": f"# Chores\n\n- [ ] call Bob 📅 {today}\n- [ ] plan trip\n"})
            s.wait_for(lambda: "Chores" in s.text("#tree"))
            # Granted before any click: the switch is turned on through a settings write that
            # answers later, where the engine no longer lets the page ask.
            self.assertEqual(s.driver.execute_script("return Notification.permission"), "granted")

            at, start = next_minute()
            set_reminders(s, False, at)
            # Switched on, the reminder would be raised as the minute starts.
            while datetime.datetime.now() < start + datetime.timedelta(seconds=10):
                time.sleep(1)
            self.assertEqual(server.calls(), [], "a reminder came while reminders were off")

            at, start = next_minute()
            set_reminders(s, True, at)
            s.wait_for(lambda: server.calls(), timeout=70, message="no reminder reached the notification server")
            calls = server.calls()
            self.assertEqual(len(calls), 1, calls)
            self.assertEqual(calls[0]["summary"], "1 task due today")
            self.assertIn("call Bob", calls[0]["body"])
            self.assertNotIn("plan trip", calls[0]["body"])
            self.assertGreaterEqual(datetime.datetime.now(), start, "the reminder came before its minute")

            server.click(calls[0]["id"])
            s.wait_for(lambda: shown(s, '#agenda .task-bucket[data-bucket="today"]'),
                       message="clicking the reminder did not open the agenda")
            # One a day: the minute passing leaves the count at one.
            time.sleep(3)
            self.assertEqual(len(server.calls()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
