"""End to end: the settings view writes config.toml and changes the page's look at once; a key
binding changed there runs its command; a moved note can be put back; typing [[ offers pages."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def open_vault(s, files):
    vault = s.open_new_vault(files)
    s.wait_for(lambda: s.driver.find_element(By.ID, "tree").is_displayed() and "Start" in s.text("#tree"))
    return vault


def select_setting(s, element_id, value):
    """Chooses a value of a settings list; the page draws its settings again after each write, so a
    list found a moment ago can be gone: it is looked up again until the choice is made."""
    s.wait_for(lambda: Select(s.driver.find_element(By.ID, element_id)).select_by_value(value) or True,
               message=f"{element_id} could not be set to {value}")


def click_css(s, css):
    s.driver.execute_script("document.querySelector(arguments[0]).click();", css)


# Contrast of what the page draws, from computed colours (WCAG's relative luminance).
DARK_CONTRAST = """
const rgb = (c) => (c.match(/[\\d.]+/g) || []).slice(0, 3).map(Number);
const lum = (c) => { const [r, g, b] = rgb(c).map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const page = getComputedStyle(document.body).backgroundColor;
const failing = [];
const boxes = [...document.querySelectorAll('input[type=checkbox]')];
for (const box of boxes) {
  const st = getComputedStyle(box);
  if (ratio(st.borderTopColor, page) < 3) failing.push(`checkbox ${box.id} edge ${st.borderTopColor}`);
  if (ratio(st.backgroundColor, 'rgb(255, 255, 255)') < 1.5) failing.push(`checkbox ${box.id} is a white square`);
}
for (const b of document.querySelectorAll('button:not(.icon)')) {
  const st = getComputedStyle(b);
  if (st.borderTopStyle !== 'none' && parseFloat(st.borderTopWidth) > 0 && ratio(st.borderTopColor, page) < 3) failing.push(`button "${b.textContent}" edge`);
}
const primaries = [...document.querySelectorAll('button.primary')];
for (const b of primaries) {
  const st = getComputedStyle(b);
  if (ratio(st.color, st.backgroundColor) < 4.5) failing.push(`primary "${b.textContent}" text`);
}
return { checked: boxes.length, primary: primaries.length, failing: [...new Set(failing)] };
"""


class SettingsTest(unittest.TestCase):
    def test_settings_and_key_bindings_are_written_and_take_effect(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            open_vault(s, {"Start.md": "hello\n"})
            d.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: d.find_element(By.ID, "setting-font-size").is_displayed())

            size = d.find_element(By.ID, "setting-font-size")
            size.clear()
            size.send_keys("21")
            size.send_keys(Keys.TAB)  # commits the field
            s.wait_for(lambda: os.path.isfile(s.config) and re.search(r"editor_font_size\s*=\s*21\b", read(s.config)),
                       message="the font size never reached config.toml")
            s.wait_for(lambda: d.execute_script(
                "return getComputedStyle(document.documentElement).getPropertyValue('--editor-font-size').trim();")
                == "21px", message="the font size was not applied to the page")

            select_setting(s, "setting-theme", "dark")
            s.wait_for(lambda: re.search(r'color_scheme\s*=\s*"dark"', read(s.config)),
                       message="the theme never reached config.toml")
            s.wait_for(lambda: d.execute_script("return document.documentElement.dataset.theme;") == "dark")
            background = d.execute_script("return getComputedStyle(document.body).backgroundColor;")
            # As drawn in the dark theme: checkboxes and button edges stand out from the page (3:1),
            # the primary buttons' words from their fill (4.5:1).
            faint = d.execute_script(DARK_CONTRAST)
            self.assertGreater(faint.pop("checked"), 0, "no checkbox to measure")
            self.assertGreater(faint.pop("primary"), 0, "no primary button to measure")
            self.assertEqual(faint, {"failing": []})
            select_setting(s, "setting-theme", "light")
            s.wait_for(lambda: d.execute_script("return document.documentElement.dataset.theme;") == "light")
            self.assertNotEqual(background, d.execute_script("return getComputedStyle(document.body).backgroundColor;"))

            # A new key for "Open the journal", pressed in the settings view, then used in the window.
            click_css(s, '#keybindings tr[data-command="app.journal"] .key-change')
            s.wait_for(lambda: "Press the new keys" in s.text('#keybindings tr[data-command="app.journal"]'))
            ActionChains(d).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys("u") \
                .key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
            s.wait_for(lambda: "mod+alt+u" in read(s.config), message="the key binding never reached config.toml")
            s.wait_for(lambda: "Ctrl" in s.text('#keybindings tr[data-command="app.journal"]'))
            click_css(s, "#settings-close")
            ActionChains(d).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys("u") \
                .key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
            s.wait_for(lambda: s.text("#note-path").startswith("journal/"),
                       message="the new key did not open today's page")

    def test_a_moved_note_goes_back_on_undo_and_double_brackets_offer_pages(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = open_vault(s, {"Start.md": "", "Seeds.md": "- peas\n", "Archive/Old.md": "old\n"})
            s.open_note("Start.md")

            content = d.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys("see [[Se")
            s.wait_for(lambda: "Seeds" in s.text(".cm-tooltip-autocomplete"), message="no page was offered")
            content.send_keys(Keys.ENTER)
            s.wait_for(lambda: read(os.path.join(vault, "Start.md")) == "see [[Seeds]]",
                       message="the chosen page was not written as a link")

            click_css(s, '.tree-note[data-path="Start.md"] button[aria-label="Move Start.md"]')
            field = d.find_element(By.CSS_SELECTOR, "#tree input.tree-name")
            field.clear()
            field.send_keys("Archive", Keys.ENTER)
            moved = os.path.join(vault, "Archive", "Start.md")
            s.wait_for(lambda: os.path.isfile(moved), message="the note was not moved")
            self.assertFalse(os.path.exists(os.path.join(vault, "Start.md")))
            s.wait_for(lambda: s.text("#note-path") == "Archive/Start.md")
            undo = [b for b in d.find_elements(By.CSS_SELECTOR, "#notice button") if b.text == "Undo"]
            self.assertEqual(len(undo), 1, s.text("#notice"))
            undo[0].click()
            s.wait_for(lambda: os.path.isfile(os.path.join(vault, "Start.md")), message="undo did not move it back")
            self.assertFalse(os.path.exists(moved))
            self.assertEqual(read(os.path.join(vault, "Start.md")), "see [[Seeds]]")
            s.wait_for(lambda: s.text("#note-path") == "Start.md")


if __name__ == "__main__":
    unittest.main(verbosity=2)
