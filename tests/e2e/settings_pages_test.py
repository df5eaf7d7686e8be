"""End to end: the appearance, key-binding and voice pages of the settings view write config.toml,
show what the core reads back and its refusals in its words; a switched-off module takes its
buttons, view tabs and palette entries out of the window."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def config(s):
    return s.config_text()


def start(s):
    d = s.driver
    s.open_new_vault({"Start.md": "hello\n"})
    s.wait_for(lambda: "Start" in s.text("#tree"))
    d.find_element(By.ID, "open-settings").click()
    s.wait_for(lambda: d.find_element(By.ID, "keys-filter").is_displayed())


def click(s, css):
    s.driver.execute_script("document.querySelector(arguments[0]).click();", css)


def listed_commands(s):
    return s.driver.execute_script(
        "return [...document.querySelectorAll('#keybindings tr[data-command]')].map(r => r.dataset.command);")


def palette_titles(s, words):
    d = s.driver
    d.find_element(By.TAG_NAME, "body").send_keys(Keys.CONTROL, "k")
    s.wait_for(lambda: d.find_element(By.ID, "switcher-input").is_displayed())
    d.find_element(By.ID, "switcher-input").send_keys(words)
    titles = d.execute_script("return [...document.querySelectorAll('#switcher-list li')].map(li => li.innerText);")
    d.find_element(By.ID, "switcher-input").send_keys(Keys.ESCAPE)
    return " | ".join(titles)


def shown(s, element_id):
    return s.driver.execute_script(
        "const e = document.getElementById(arguments[0]); return Boolean(e) && getComputedStyle(e).display !== 'none';",
        element_id)


class SettingsPagesTest(unittest.TestCase):
    def test_key_binding_page_filters_and_shows_the_cores_refusals(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            start(s)
            everything = listed_commands(s)
            self.assertIn("app.journal", everything)
            # Only commands the window runs are listed, each once.
            self.assertEqual(len(everything), len(set(everything)))
            filter_box = d.find_element(By.ID, "keys-filter")
            filter_box.send_keys("journal")
            s.wait_for(lambda: "app.journal" in listed_commands(s) and len(listed_commands(s)) < len(everything))
            self.assertNotIn("inline.bold", listed_commands(s))
            filter_box.send_keys(" zzqx")
            s.wait_for(lambda: d.find_elements(By.ID, "keys-none") and not listed_commands(s))
            filter_box.clear()
            filter_box.send_keys("journal")

            # A key without a modifier is refused on the command's row, in the core's words.
            row = '#keybindings tr[data-command="app.journal"]'
            click(s, f"{row} .key-change")
            s.wait_for(lambda: "Press the new keys" in s.text(row))
            ActionChains(d).send_keys("q").perform()
            s.wait_for(lambda: "needs a modifier other than Shift" in s.text(f"{row} .key-error"),
                       message="the refusal was not shown on the row")
            self.assertNotIn("app.journal", config(s))

            # A key another command holds is taken and the clash is named with both commands.
            bold = next(c for g in s.invoke("get_keybindings")["groups"] for c in g["commands"] if c["command"] == "inline.bold")
            click(s, f"{row} .key-change")
            s.wait_for(lambda: "Press the new keys" in s.text(row))
            ActionChains(d).key_down(Keys.CONTROL).send_keys("b").key_up(Keys.CONTROL).perform()
            s.wait_for(lambda: re.search(r'"?app\.journal"?\s*=\s*\[?\s*"mod\+b"', config(s)), message="the chord was not written")
            s.wait_for(lambda: any(bold["title"] in p.text and "mod+b" in p.text
                                   for p in d.find_elements(By.CSS_SELECTOR, "#keybindings .key-conflict")),
                       message="the clash was not named")
            self.assertFalse(d.find_elements(By.CSS_SELECTOR, f"{row} .key-error"))

            # An entry the core cannot use is named and taken out of config.toml by its button.
            with open(s.config, "a", encoding="utf-8") as f:
                f.write('"app.noSuchCommand" = "mod+alt+9"\n')
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '#keybindings .key-issue[data-key="app.noSuchCommand"]'),
                       message="the unusable entry was not named")
            self.assertIn("names no command", s.text('#keybindings .key-issue[data-key="app.noSuchCommand"]'))
            click(s, '#keybindings .key-issue[data-key="app.noSuchCommand"] .key-issue-remove')
            s.wait_for(lambda: "noSuchCommand" not in config(s), message="the entry stayed in config.toml")
            s.wait_for(lambda: not d.find_elements(By.CSS_SELECTOR, "#keybindings .key-issue"))
            self.assertIn("mod+b", config(s))

    def test_appearance_voice_and_modules_are_written_read_back_and_in_effect(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            start(s)
            css_var = lambda name: d.execute_script(
                "return getComputedStyle(document.documentElement).getPropertyValue(arguments[0]).trim();", name)

            # A size beyond the largest is written as the largest, and the field and page show that.
            size = d.find_element(By.ID, "setting-font-size")
            size.clear()
            size.send_keys("40", Keys.TAB)
            s.wait_for(lambda: re.search(r"editor_font_size\s*=\s*24\b", config(s)), message="the size was not clamped")
            s.wait_for(lambda: d.find_element(By.ID, "setting-font-size").get_attribute("value") == "24")
            self.assertEqual(css_var("--editor-font-size"), "24px")
            s.wait_for(lambda: Select(d.find_element(By.ID, "setting-line-spacing")).select_by_value("loose") or True)
            s.wait_for(lambda: re.search(r'editor_line_spacing\s*=\s*"loose"', config(s)))
            s.wait_for(lambda: css_var("--editor-line-height") == "2")

            # Voice: a switch reaches the [voice] table and is read back.
            before = s.invoke("get_voice_config")["transcribe_on_record"]
            click(s, "#voice-transcribe")
            s.wait_for(lambda: re.search(rf"transcribe_on_record\s*=\s*{str(not before).lower()}", config(s)))
            s.wait_for(lambda: d.find_element(By.ID, "voice-transcribe").is_selected() == (not before))

            # Updates and reminders: a switch and a time reach config.toml, a bad time is refused in the
            # core's words and the field shows what the file holds.
            click(s, "#setting-updates-check")
            s.wait_for(lambda: re.search(r"\[updates\][^\[]*\bcheck\s*=\s*false", config(s)), message="check was not written")
            def type_into(id_, text):
                el = s.wait_for(lambda: d.find_element(By.ID, id_))
                el.send_keys(Keys.CONTROL, "a")
                el.send_keys(text, Keys.TAB)
            type_into("setting-notifications-time-of-day", "28:30")
            s.wait_for(lambda: "Enter a time as HH:MM" in s.text("#settings-notifications-error"))
            self.assertNotIn("28:30", config(s))
            type_into("setting-notifications-time-of-day", "08:30")
            s.wait_for(lambda: re.search(r'time_of_day\s*=\s*"08:30"', config(s)), message="the reminder time was not written")
            s.wait_for(lambda: not d.find_elements(By.ID, "settings-notifications-error"))

            # About: the build is named, and the diagnostics log is saved where asked.
            self.assertIn(os.environ.get("TOVEL_VERSION", ""), s.text("#about-build"))
            log_copy = os.path.join(s.home, "log-copy.txt")
            type_into("about-log-dest", log_copy)
            click(s, "#about-log-save")
            s.wait_for(lambda: os.path.isfile(log_copy), message="the log was not saved")
            s.wait_for(lambda: "was saved" in s.text("#about-log-outcome"))

            # Switching modules off: their buttons leave the sidebar, their tabs close and the palette
            # no longer offers them; switched on again, they come back.
            tasks_title = next(c["title"] for g in s.invoke("get_keybindings")["groups"]
                               for c in g["commands"] if c["command"] == "app.tasks")
            d.find_element(By.ID, "open-tasks").click()
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tab[data-view="tasks"]'))
            d.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: d.find_element(By.ID, "setting-modules-tasks").is_displayed())
            self.assertIn(tasks_title, palette_titles(s, tasks_title))
            self.assertIn("Transcript of the recording", palette_titles(s, "transcript recording"))
            self.assertTrue(shown(s, "open-tasks") and shown(s, "today"))
            # Three switches in a row: writing one must not put back another.
            for module in ("tasks", "voice", "journal"):
                click(s, f"#setting-modules-{module}")
            s.wait_for(lambda: s.invoke("get_modules_config") == {"journal": False, "tasks": False, "voice": False},
                       message=f"the modules read back as {s.invoke('get_modules_config')}")
            s.wait_for(lambda: not shown(s, "open-tasks") and not shown(s, "today") and not shown(s, "toggle-journal-strip"),
                       message="the switched-off modules' buttons stayed")
            self.assertFalse(shown(s, "voice-recorder"))
            self.assertFalse(d.find_elements(By.CSS_SELECTOR, '.tab[data-view="tasks"]'), "the tasks tab stayed open")
            self.assertNotIn(tasks_title, palette_titles(s, tasks_title))
            self.assertNotIn("Transcript of the recording", palette_titles(s, "transcript recording"))
            self.assertNotIn("app.tasks", listed_commands(s))
            click(s, "#setting-modules-tasks")
            s.wait_for(lambda: re.search(r"\btasks\s*=\s*true", config(s)))
            s.wait_for(lambda: shown(s, "open-tasks"), message="the Tasks button did not come back")
            self.assertIn(tasks_title, palette_titles(s, tasks_title))

    def test_whats_new_shows_after_an_update_until_dismissed(self):
        home = tempfile.mkdtemp(prefix="tovel-e2e-")
        try:
            os.makedirs(os.path.join(home, "config"))
            with open(os.path.join(home, "config", "config.toml"), "w", encoding="utf-8") as f:
                f.write('version = 1\n\n[updates]\nseen_version = "0.0.1"\n')
            with tovel_session(BINARY, home=home) as s:
                d = s.driver
                s.wait_for(lambda: d.find_element(By.ID, "open-settings").is_displayed())
                version = s.invoke("get_build_identity")["version"]
                # The window shows it once by itself too; dismissed in Settings, that goes as well.
                s.wait_for(lambda: d.find_elements(By.ID, "whats-new") and f"Tovel {version}" in s.text("#whats-new"),
                           message="what is new was not shown at start")
                d.find_element(By.ID, "open-settings").click()
                s.wait_for(lambda: f"New in {version}" in s.text("#update-whats-new"), message="what is new was not shown")
                click(s, "#update-whats-new-dismiss")
                s.wait_for(lambda: re.search(rf'seen_version\s*=\s*"{re.escape(version)}"', config(s)),
                           message="the dismissal was not written")
                s.wait_for(lambda: not d.find_elements(By.ID, "update-whats-new"))
                s.wait_for(lambda: not d.find_elements(By.ID, "whats-new"), message="the window kept showing what is new")
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
