"""End to end: each configuration page of the settings view writes config.toml through its command,
shows the core's refusal in its words, and the formatting bar follows its setting."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def config(s):
    return s.config_text()


class ConfigPagesTest(unittest.TestCase):
    def test_one_setting_on_each_page_reaches_config_toml(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            s.open_new_vault({"Start.md": "hello\n", "templates/Daily.md": "# Daily\n"})
            s.wait_for(lambda: "Start" in s.text("#tree"))
            s.open_note("Start.md")
            bar_hidden = lambda: d.execute_script("return document.getElementById('format-bar').hidden;")
            s.wait_for(lambda: not bar_hidden(), message="the formatting bar did not show")
            d.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: d.find_element(By.ID, "setting-tasks-day-starts").is_displayed())

            def field(id_):
                return s.wait_for(lambda: d.find_element(By.ID, id_))

            def type_into(id_, text):
                el = field(id_)
                el.send_keys(Keys.CONTROL, "a")
                el.send_keys(text, Keys.TAB)

            def palette_offers(title):
                d.find_element(By.TAG_NAME, "body").send_keys(Keys.CONTROL, "k")
                s.wait_for(lambda: d.find_element(By.ID, "switcher-input").is_displayed())
                d.find_element(By.ID, "switcher-input").send_keys(title)
                s.wait_for(lambda: d.execute_script("return document.querySelectorAll('#switcher-list li').length > 0;"))
                listed = d.execute_script("return [...document.querySelectorAll('#switcher-list li')].map(li => li.innerText);")
                d.find_element(By.ID, "switcher-input").send_keys(Keys.ESCAPE)
                return any(title in t for t in listed)

            def tick(id_):
                d.execute_script("document.getElementById(arguments[0]).click();", id_)

            # A refusal is shown in the core's words, and nothing is written.
            type_into("setting-tasks-day-starts", "25:99")
            s.wait_for(lambda: "Enter a time as HH:MM" in s.text("#settings-tasks-error"))
            self.assertNotIn("25:99", config(s))
            type_into("setting-tasks-horizon-days", "0")
            s.wait_for(lambda: "between 1 and 365" in s.text("#settings-tasks-error"))
            self.assertEqual(field("setting-tasks-horizon-days").get_attribute("value"), "14")

            type_into("setting-tasks-day-starts", "06:00")
            s.wait_for(lambda: re.search(r'day_starts\s*=\s*"06:00"', config(s)), message="day_starts not written")
            s.wait_for(lambda: not d.find_elements(By.ID, "settings-tasks-error"))

            # The formatting bar is shown by default and goes when its box is cleared.
            self.assertTrue(d.find_element(By.ID, "setting-editor-formatting-bar").is_selected())
            tick("setting-editor-formatting-bar")
            s.wait_for(lambda: re.search(r"formatting_bar\s*=\s*false", config(s)), message="formatting_bar not written")
            s.wait_for(lambda: bar_hidden(), message="the formatting bar stayed")
            tick("setting-editor-auto-pair-enabled")
            s.wait_for(lambda: re.search(r"auto_pair_enabled\s*=\s*false", config(s)))

            # A system folder comes into the tree once it is to be shown.
            in_tree = lambda: d.execute_script("return Boolean(document.querySelector('#tree .tree-folder[data-path=\"templates\"]'));")
            self.assertFalse(in_tree())
            tick("setting-files-templates")
            s.wait_for(lambda: re.search(r'"templates"', config(s)), message="the shown folder was not written")
            s.wait_for(in_tree, message="the templates folder did not show in the tree")
            tick("setting-images-strip-metadata")
            s.wait_for(lambda: re.search(r"strip_metadata\s*=\s*true", config(s)))
            record_title = next(c["title"] for g in s.invoke("get_keybindings")["groups"]
                                for c in g["commands"] if c["command"] == "voice.record")
            self.assertTrue(palette_offers(record_title), "the palette did not offer the voice command")
            tick("setting-modules-voice")
            s.wait_for(lambda: re.search(r"voice\s*=\s*false", config(s)))
            self.assertIn("voice.record", s.invoke("get_disabled_commands"))
            # The palette no longer offers the switched-off module's command, once the window has
            # read the key listing again after the settings file changed.
            s.wait_for(lambda: not palette_offers(record_title),
                       message="the palette still offers the switched-off module's command")
            Select(field("setting-launch-preference")).select_by_value("journal")
            s.wait_for(lambda: re.search(r'"journal"', config(s)))
            Select(field("setting-language-preference")).select_by_value("fr")
            s.wait_for(lambda: re.search(r'"fr"', config(s)))
            tick("setting-activity-strip")
            s.wait_for(lambda: re.search(r"strip\s*=\s*false", config(s)))
            # What the page shows after each write is what the core reads back.
            self.assertEqual(s.invoke("get_task_schedule")["day_starts"], "06:00")
            self.assertEqual(s.invoke("get_ui_language")["preference"], "fr")
            self.assertFalse(field("setting-activity-strip").is_selected())


if __name__ == "__main__":
    unittest.main(verbosity=2)
