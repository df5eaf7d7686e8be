"""End to end: a large vault's tree draws only the rows in view, walks past them with the keyboard,
and a change redraws only the rows it touches."""
import os
import sys
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

DRAWN = "return [...document.querySelectorAll('#tree .tree-row')].map(r => r.dataset.path);"
FOCUSED = "return document.activeElement.closest('.tree-row')?.dataset.path ?? null;"
# Marks a drawn row: a row drawn or filled again loses the mark (its button's title is its path).
MARK = "document.querySelector(`#tree .tree-row[data-path=\"${arguments[0]}\"] > button`).title = 'kept';"
KEPT = "return document.querySelector(`#tree .tree-row[data-path=\"${arguments[0]}\"] > button`)?.title === 'kept';"

# Drawn rows whose name or buttons belong to another path or to the other kind of row (a row drawn
# for a note may be filled for a folder, and the other way round).
MISMATCHED = """return [...document.querySelectorAll('#tree .tree-row')].filter((r) => {
  const name = r.dataset.path.split('/').pop();
  const acts = [...r.querySelectorAll('button')].map((b) => b.dataset.act).join(' ');
  if (r.classList.contains('tree-folder')) {
    return !r.querySelector('.tree-toggle')?.textContent.endsWith(name)
      || acts !== 'toggle newNote renameFolder deleteFolder'
      || r.querySelector('[aria-label^="New note in "]').getAttribute('aria-label') !== 'New note in ' + r.dataset.path;
  }
  return r.querySelector('.tree-open')?.textContent !== name.replace(/\\.md$/, '')
    || acts !== 'open renameNote move deleteNote'
    || r.querySelector('[aria-label^="Delete "]').getAttribute('aria-label') !== 'Delete ' + r.dataset.path;
}).map((r) => r.dataset.path);"""


def note_name(i):
    return f"n{i:03d}.md"


class TreeWindowTest(unittest.TestCase):
    def test_only_rows_in_view_are_drawn_and_the_keyboard_walks_past_them(self):
        files = {f"box/{note_name(i)}": f"# {i}\n" for i in range(300)}
        files["top.md"] = "# top\n"
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = s.open_new_vault(files)
            s.wait_for(lambda: "box" in d.execute_script(DRAWN), message="the folder never showed")
            d.execute_script("document.querySelector('#tree .tree-folder .tree-toggle').click();")
            s.wait_for(lambda: "box/n000.md" in d.execute_script(DRAWN), message="the folder did not open")
            drawn = d.execute_script(DRAWN)
            self.assertLess(len(drawn), 100, "every row was drawn")
            self.assertNotIn("top.md", drawn)
            # The scroll bar stands for the whole list: scrolled to its end, the last rows are drawn.
            d.execute_script("const t = document.getElementById('tree'); t.scrollTop = t.scrollHeight;")
            s.wait_for(lambda: "top.md" in d.execute_script(DRAWN), message="the end of the list was never drawn")
            self.assertNotIn("box/n000.md", d.execute_script(DRAWN))
            self.assertLess(len(d.execute_script(DRAWN)), 100)
            # Rows kept from the top were filled for the rows they show now: name, path and buttons agree.
            self.assertEqual(d.execute_script(MISMATCHED), [])

            # Arrows walk from the first row to rows that were not drawn when the walk began.
            d.execute_script("const t = document.getElementById('tree'); t.scrollTop = 0;")
            s.wait_for(lambda: "box/n000.md" in d.execute_script(DRAWN))
            # Back at the top, the folder's row is drawn again in a row that showed a note.
            self.assertIn("box", d.execute_script(DRAWN))
            self.assertEqual(d.execute_script(MISMATCHED), [])
            d.execute_script("document.querySelector('#tree .tree-row[data-path=\"box/n000.md\"] .tree-open').focus();")
            ActionChains(d).send_keys(Keys.ARROW_DOWN * 120).perform()
            s.wait_for(lambda: d.execute_script(FOCUSED) == "box/n120.md",
                       message=f"the arrows stopped at {d.execute_script(FOCUSED)}")
            ActionChains(d).send_keys(Keys.ENTER).perform()
            s.wait_for(lambda: s.text("#note-path") == "box/n120.md", message="Enter did not open the row reached")

            # A note added outside adds its row; a row it does not touch stays as drawn, and the open
            # note's row keeps its selection.
            d.execute_script(MARK, "box/n121.md")
            with open(os.path.join(vault, "box", "n120a.md"), "w", encoding="utf-8") as f:
                f.write("# new\n")
            s.wait_for(lambda: "box/n120a.md" in d.execute_script(DRAWN), message="the new note never showed")
            self.assertTrue(d.execute_script(KEPT, "box/n121.md"), "an untouched row was drawn again")
            self.assertTrue(d.find_element(By.CSS_SELECTOR, '#tree .tree-row[data-path="box/n120.md"]').get_attribute(
                "class").split().count("selected"))

            # Closing the folder by the keyboard keeps the focus on its row and drops its rows.
            d.execute_script("const t = document.getElementById('tree'); t.scrollTop = 0;")
            s.wait_for(lambda: "box" in d.execute_script(DRAWN), message="the folder's row was not drawn again")
            d.execute_script("document.querySelector('#tree .tree-toggle').focus();")
            ActionChains(d).send_keys(Keys.ARROW_LEFT).perform()
            s.wait_for(lambda: d.execute_script(DRAWN) == ["box", "top.md"], message="the folder did not close")
            self.assertEqual(d.execute_script(FOCUSED), "box")
            self.assertEqual(d.find_element(By.CSS_SELECTOR, "#tree .tree-toggle").get_attribute("aria-expanded"), "false")


if __name__ == "__main__":
    unittest.main(verbosity=2)
