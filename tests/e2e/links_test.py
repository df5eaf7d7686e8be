"""End to end: following a wiki link from the editor opens (or creates) its note."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


class LinksTest(unittest.TestCase):
    def test_ctrl_click_on_a_wiki_link_opens_an_existing_note_then_creates_a_missing_one(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            with open(os.path.join(vault, "Start.md"), "w", encoding="utf-8") as f:
                f.write("[[Seeds]]\n[[Missing note]]\n")
            with open(os.path.join(vault, "Seeds.md"), "w", encoding="utf-8") as f:
                f.write("- peas\n")
            s.open_folder_as_vault(vault)
            s.wait_for(lambda: "Start" in s.text("#tree"))

            def open_start_and_follow(line_index):
                s.open_note("Start.md")
                line = d.find_elements(By.CSS_SELECTOR, "#editor .cm-line")[line_index]
                ActionChains(d).key_down(Keys.CONTROL).click(line).key_up(Keys.CONTROL).perform()

            open_start_and_follow(0)
            s.wait_for(lambda: s.text("#note-path") == "Seeds.md", message="the link did not open its note")
            self.assertIn("peas", s.text("#editor"))

            open_start_and_follow(1)
            s.wait_for(lambda: s.text("#note-path") == "Missing note.md", message="the missing note was not made")
            self.assertTrue(os.path.isfile(os.path.join(vault, "Missing note.md")))
            # Following a link writes nothing into the note that holds it.
            with open(os.path.join(vault, "Start.md"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "[[Seeds]]\n[[Missing note]]\n")

    def test_a_click_on_a_block_reference_opens_its_note_at_the_block(self):
        plan = "".join(f"step {i}\n" for i in range(1, 80)) + "the goal itself ^goal7\nafterwards\n"
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = s.open_new_vault({"Start.md": "[[Plan#^goal7]]\n[[Later#^x1]]\n", "Plan.md": plan})
            s.wait_for(lambda: "Start" in s.text("#tree"))

            def follow(line_index):
                s.open_note("Start.md")
                line = d.find_elements(By.CSS_SELECTOR, "#editor .cm-line")[line_index]
                ActionChains(d).key_down(Keys.CONTROL).click(line).key_up(Keys.CONTROL).perform()

            def caret_line():
                return d.execute_script(
                    "const n = getSelection().anchorNode; if (!n) return null;"
                    "const el = n.nodeType === 1 ? n : n.parentElement;"
                    "return el.closest('#editor .cm-line')?.textContent ?? null;")

            follow(0)
            s.wait_for(lambda: s.text("#note-path") == "Plan.md", message="the reference did not open its note")
            s.wait_for(lambda: caret_line() == "the goal itself ^goal7",
                       message=f"the caret is on {caret_line()!r}, not at the referenced block")
            # A reference to a note that does not exist makes the note, as a plain link does.
            follow(1)
            s.wait_for(lambda: s.text("#note-path") == "Later.md", message="the missing note was not made")
            self.assertTrue(os.path.isfile(os.path.join(vault, "Later.md")))

    def test_a_link_to_a_missing_note_is_marked_until_the_note_exists(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = s.open_new_vault({"Start.md": "plain line\n[[Seeds]] and [[Nowhere|over there]]\n[[#plain line]]\n",
                                      "Seeds.md": "- peas\n"})
            s.wait_for(lambda: "Start" in s.text("#tree"))
            s.open_note("Start.md")

            def missing():
                return d.execute_script(
                    "return [...document.querySelectorAll('#editor .cm-link-missing')].map(e => e.textContent);")

            s.wait_for(lambda: missing() == ["over there"], message=f"marked as missing: {missing()}")
            self.assertIn("Nowhere", d.find_element(By.CSS_SELECTOR, "#editor .cm-link-missing").get_attribute("title"))
            # The note made outside the window: the link names a note now.
            with open(os.path.join(vault, "Nowhere.md"), "w", encoding="utf-8") as f:
                f.write("here\n")
            s.wait_for(lambda: missing() == [], message=f"still marked as missing: {missing()}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
