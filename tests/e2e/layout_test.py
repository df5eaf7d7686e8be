"""End to end: at the window's default size (1100×760) nothing a person needs is squeezed or cut
off — the history's changes under its timeline, the whole of the conflict question, and a long
view that scrolls inside its tab while the vault bar stays."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

# The element's box, and whether the window shows all of it (nothing outside the viewport).
BOX = ("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
       "return {top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width,"
       " inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth};")


def box(s, css):
    return s.driver.execute_script(BOX, css)


def open_at_default_size(s, files, note=None):
    """Sets the window to its default size and opens a vault of `files` (and `note`, when given)."""
    s.driver.set_window_rect(width=1100, height=760)
    vault = s.open_new_vault(files)
    first = next(iter(files))[:-3]
    s.wait_for(lambda: first in s.text("#tree"))
    if note:
        s.open_note(note)
    return vault


class LayoutTest(unittest.TestCase):
    def test_history_stacks_its_changes_under_the_timeline(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            open_at_default_size(s, {"plan.md": "# Plan\n\nA first line of the plan.\n"}, "plan.md")
            d.find_element(By.ID, "open-history").click()
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#history-timeline .history-row"),
                       message="no version was listed")
            timeline, detail = box(s, "#history-timeline"), box(s, "#history-detail")
            self.assertGreaterEqual(detail["top"], timeline["bottom"] - 1, (timeline, detail))
            self.assertGreaterEqual(detail["width"], timeline["width"] - 1, (timeline, detail))

    def test_the_conflict_question_shows_every_choice_whole(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = open_at_default_size(s, {"Plan.md": "# Plan\n"}, "Plan.md")
            content = d.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys(Keys.CONTROL, Keys.END)
            content.send_keys(Keys.ENTER, "mine")
            with open(os.path.join(vault, "Plan.md"), "w", encoding="utf-8") as f:
                f.write("# Plan\nchanged outside\n")
            s.wait_for(lambda: "changed on disk" in s.text("#notice"), timeout=30, message="no conflict question")
            buttons = d.find_elements(By.CSS_SELECTOR, "#notice button")
            labels = [b.text for b in buttons]
            self.assertIn("Reload and discard my edits", labels)
            notice = box(s, "#notice")
            self.assertTrue(notice["inside"], notice)
            for b in buttons:
                r = d.execute_script(
                    "const r = arguments[0].getBoundingClientRect();"
                    "return {l: r.left, r: r.right, t: r.top, b: r.bottom, sw: arguments[0].scrollWidth,"
                    " cw: arguments[0].clientWidth};", b)
                self.assertTrue(notice["left"] <= r["l"] and r["r"] <= notice["right"] + 0.5, (b.text, r, notice))
                self.assertTrue(notice["top"] <= r["t"] and r["b"] <= notice["bottom"] + 0.5, (b.text, r, notice))
                self.assertLessEqual(r["sw"], r["cw"] + 1, b.text)

    def test_a_long_view_scrolls_inside_its_tab_and_the_vault_bar_stays(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            open_at_default_size(s, {"Plan.md": "# Plan\n"})
            d.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#settings button"), message="no settings")
            # The last of the view brought into sight, as a person scrolling to it would.
            d.execute_script("const all = document.querySelectorAll('#settings button');"
                             "all[all.length - 1].scrollIntoView({block: 'end'});")
            self.assertEqual(d.execute_script("return document.scrollingElement.scrollTop;"), 0)
            self.assertTrue(box(s, ".vault-bar")["inside"], box(s, ".vault-bar"))
            self.assertGreater(d.execute_script(
                "const v = document.querySelector('#settings'); return v.scrollTop;"), 0)


if __name__ == "__main__":
    unittest.main()
