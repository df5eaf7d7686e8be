"""End to end: the open note's references, the tags view and the graph, each opening notes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

NOTES = {
    "Alpha.md": "Planting notes for [[Beta]] this spring.\n",
    "Beta.md": "# Beta\n\nThe plan.\n",
    "Gamma.md": "- seeds #garden\n- more seeds #garden\n",
    "Delta.md": "Nothing links here.\n",
}


class ReferencesTest(unittest.TestCase):
    def test_backlinks_tags_and_graph_lead_to_their_notes(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            for name, text in NOTES.items():
                with open(os.path.join(vault, name), "w", encoding="utf-8") as f:
                    f.write(text)
            s.open_folder_as_vault(vault)
            s.wait_for(lambda: "Delta" in s.text("#tree"))

            # Beta's page info lists Alpha, with the words around the link; a click opens Alpha.
            s.open_note("Beta.md")
            s.wait_for(lambda: "Alpha" in s.text("#refs-linked"), message="the backlink was not listed")
            self.assertIn("Planting notes", s.text("#refs-linked"))
            d.find_element(By.CSS_SELECTOR, "#refs-linked .ref-open").click()
            s.wait_for(lambda: s.text("#note-path") == "Alpha.md")
            s.wait_for(lambda: s.text("#refs-linked") == "None.")

            # A link written now shows up in the target's references once saved.
            content = d.find_element(By.CSS_SELECTOR, "#editor .cm-content")
            content.click()
            content.send_keys(" See [[Delta]].")
            s.wait_for(lambda: "[[Delta]]" in open(os.path.join(vault, "Alpha.md"), encoding="utf-8").read())
            s.open_note("Delta.md")
            s.wait_for(lambda: "Alpha" in s.text("#refs-linked"), message="a new link was not listed")

            # The tags view: the tag with its count, then its blocks.
            d.find_element(By.ID, "open-tags").click()
            s.wait_for(lambda: "#garden" in s.text("#tag-list"))
            tag = d.find_element(By.CSS_SELECTOR, '#tag-list .tag[data-tag="garden"]')
            self.assertEqual(tag.find_element(By.CSS_SELECTOR, ".tag-count").text, "2")
            tag.click()
            s.wait_for(lambda: "Gamma" in s.text("#tag-notes"))
            d.find_element(By.CSS_SELECTOR, "#tag-notes .ref-open").click()
            s.wait_for(lambda: s.text("#note-path") == "Gamma.md")
            self.assertFalse(d.find_element(By.ID, "tags-view").is_displayed())

            # The graph: every note is drawn, and a note in it opens.
            d.find_element(By.ID, "open-graph").click()
            s.wait_for(lambda: s.text("#graph-status").startswith("4 nodes"), message=s.text("#graph-status"))
            painted = d.execute_script(
                "const c = document.getElementById('graph-canvas');"
                "const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                "let n = 0; for (let i = 3; i < px.length; i += 4) if (px[i]) n++; return n;")
            self.assertGreater(painted, 100)
            d.find_element(By.CSS_SELECTOR, '#graph-list .graph-note[data-path="Beta.md"]').click()
            s.wait_for(lambda: s.text("#note-path") == "Beta.md")

    def test_backlinks_leave_out_conflict_copies_and_name_their_note_once(self):
        with tovel_session(BINARY) as s:
            text = "# Plan\n\nSee [[Goal]] today.\n"
            s.open_new_vault({"Plan.md": text, "Plan (conflict 2026-03-03 0905).md": text,
                              "Plan.conflict-0123456789ab.md": text, "Goal.md": "# Goal\n"})
            s.wait_for(lambda: "Goal" in s.text("#tree"))
            s.open_note("Goal.md")
            s.wait_for(lambda: "today" in s.text("#refs-linked"),
                       message="the backlink was not listed")
            rows = s.driver.find_elements(By.CSS_SELECTOR, "#refs-linked .ref-open")
            self.assertEqual([r.get_attribute("title") for r in rows], ["Plan.md"])
            self.assertEqual(s.driver.execute_script("return arguments[0].innerText;", rows[0]).count("Plan"), 1)
            self.assertIn("(1)", s.text("#references h3"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
