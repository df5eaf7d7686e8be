"""End to end: what the file tree does with a pointer — its context menu, a multi-selection deleted
after one question and brought back by Undo, and rows dragged onto folders or into the editor."""
import os
import sys
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tovel_driver import tovel_session  # noqa: E402
from tree_test import notice_button, wait_for_history  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

ROW = '.tree-row[data-path="{}"]'


def menu_on(s, path):
    """Opens the row's context menu as a right click does; answers the labels it offers."""
    s.driver.execute_script("""
        const b = document.querySelector(arguments[0]).querySelector('button').getBoundingClientRect();
        document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('contextmenu',
          {bubbles: true, cancelable: true, clientX: b.left + 5, clientY: b.top + 5}));""", ROW.format(path))
    s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ".row-menu"), message="no context menu opened")
    return s.driver.execute_script("return [...document.querySelectorAll('.row-menu button')].map(b => b.textContent);")


def choose(s, label):
    for b in s.driver.find_elements(By.CSS_SELECTOR, ".row-menu button"):
        if b.text == label:
            b.click()
            return
    raise AssertionError(f"the menu has no {label}")


def expand(s, folder):
    s.driver.execute_script("const t = document.querySelector(arguments[0]).querySelector('.tree-toggle');"
                            "if (t.getAttribute('aria-expanded') !== 'true') t.click();", ROW.format(folder))


def click(s, path, **keys):
    """A click on a row's name with the given modifier keys (shiftKey, ctrlKey)."""
    s.driver.execute_script(
        "document.querySelector(arguments[0]).querySelector('button')"
        ".dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true}, arguments[1])));",
        ROW.format(path), keys)


def drag(s, path, target_css, alt=False):
    """Drags a row onto the element `target_css` as the window's drag events carry it; answers
    whether the drop was taken (its default prevented)."""
    return s.driver.execute_script("""
        const row = document.querySelector(arguments[0]);
        const target = document.querySelector(arguments[1]);
        const box = target.getBoundingClientRect();
        const at = {bubbles: true, cancelable: true, clientX: box.left + 4, clientY: box.top + 4};
        const data = new DataTransfer();
        row.dispatchEvent(new DragEvent('dragstart', Object.assign({dataTransfer: data, altKey: arguments[2]}, at)));
        target.dispatchEvent(new DragEvent('dragover', Object.assign({dataTransfer: data}, at)));
        const drop = new DragEvent('drop', Object.assign({dataTransfer: data}, at));
        target.dispatchEvent(drop);
        row.dispatchEvent(new DragEvent('dragend', Object.assign({dataTransfer: data}, at)));
        return drop.defaultPrevented;""", ROW.format(path), target_css, alt)


class TreeActionsTest(unittest.TestCase):
    def test_context_menu_moves_makes_a_folder_and_copies_a_link(self):
        with tovel_session(BINARY) as s:
            vault = s.open_new_vault({"alpha.md": "# alpha\n", "beta.md": "# beta\n", "box/inside.md": "# inside\n"})
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("alpha.md")))
            # alpha in a tab behind beta's: its tab follows it through the rename and the move below.
            s.open_note("alpha.md")
            click(s, "beta.md", ctrlKey=True)
            s.wait_for(lambda: s.text("#note-path") == "beta.md")
            tab_paths = "return [...document.querySelectorAll('#panes .tab')].map(t => t.title);"
            self.assertEqual(s.driver.execute_script(tab_paths), ["alpha.md", "beta.md"])
            self.assertEqual(menu_on(s, "alpha.md"), [
                "Open", "Open in new tab", "Open in a pane to the right", "Rename", "Move to…", "Delete",
                "Reveal in file manager", "Open in default app", "Copy link"])
            # Escape closes the menu and gives the focus back to the row.
            ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
            self.assertFalse(s.driver.find_elements(By.CSS_SELECTOR, ".row-menu"))
            self.assertEqual(s.driver.execute_script("return document.activeElement.closest('.tree-row').dataset.path;"),
                             "alpha.md")

            menu_on(s, "alpha.md")
            choose(s, "Copy link")
            s.wait_for(lambda: "Copied [[alpha]]" in s.text("#notice"), message="the link copy was not reported")

            # A rename from the menu is undone by renaming the note back.
            menu_on(s, "alpha.md")
            choose(s, "Rename")
            field = s.wait_for(lambda: s.driver.find_element(By.CSS_SELECTOR, "#tree input.tree-name"))
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys("omega", Keys.ENTER)
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "omega.md")), message="the menu's Rename did not rename")
            s.wait_for(lambda: "alpha.md is now omega.md." in s.text("#notice"))
            self.assertEqual(s.driver.execute_script(tab_paths), ["omega.md", "beta.md"])
            notice_button(s, "Undo").click()
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "alpha.md")), message="Undo did not rename the note back")
            self.assertFalse(os.path.exists(os.path.join(vault, "omega.md")))
            s.wait_for(lambda: s.driver.execute_script(tab_paths) == ["alpha.md", "beta.md"],
                       message="the tab did not follow the note back")

            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("alpha.md")))
            menu_on(s, "alpha.md")
            choose(s, "Move to…")
            field = s.wait_for(lambda: s.driver.find_element(By.CSS_SELECTOR, '#tree input[aria-label="Folder for alpha.md"]'))
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys("box", Keys.ENTER)
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "box", "alpha.md")), message="Move to… did not move")
            s.wait_for(lambda: s.driver.execute_script(tab_paths) == ["box/alpha.md", "beta.md"],
                       message="the moved note's tab did not follow it")

            # Shift+F10 opens the menu from the keyboard; "Open in a pane to the right" splits the
            # pane with the note in the new one.
            expand(s, "box")
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("box/inside.md")))
            s.open_note("box/inside.md")
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("box/alpha.md")))

            def shift_f10():
                # The tree redraws as the move's events arrive; the keys go to the row focused now.
                s.driver.execute_script("document.querySelector(arguments[0]).querySelector('button').focus();",
                                        ROW.format("box/alpha.md"))
                ActionChains(s.driver).key_down(Keys.SHIFT).send_keys(Keys.F10).key_up(Keys.SHIFT).perform()
                return s.driver.find_elements(By.CSS_SELECTOR, ".row-menu")
            s.wait_for(shift_f10, message="Shift+F10 opened no menu")
            ActionChains(s.driver).send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN).perform()
            self.assertEqual(s.driver.execute_script("return document.activeElement.textContent;"),
                             "Open in a pane to the right")
            ActionChains(s.driver).send_keys(Keys.ENTER).perform()
            panes = ("return [...document.querySelectorAll('#panes .pane')].map(p =>"
                     " (p.classList.contains('focused') ? '*' : '') + (p.querySelector('.tab.active .tab-open')?.textContent ?? ''));")
            s.wait_for(lambda: s.driver.execute_script(panes) == ["inside", "*alpha"],
                       message="the note did not open in a new pane")
            s.wait_for(lambda: s.text("#note-path") == "box/alpha.md")

            # A folder's menu makes a folder inside it.
            self.assertEqual(menu_on(s, "box")[:2], ["New note here", "New folder here"])
            choose(s, "New folder here")
            field = s.wait_for(lambda: s.driver.find_element(By.CSS_SELECTOR, '#tree input[aria-label="New folder in box"]'))
            field.send_keys("deeper", Keys.ENTER)
            s.wait_for(lambda: os.path.isdir(os.path.join(vault, "box", "deeper")), message="no folder made inside box")
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("box/deeper")),
                       message="the new folder was not listed")

    def test_a_multi_selection_is_deleted_after_one_question_and_undone(self):
        with tovel_session(BINARY) as s:
            files = {"a.md": "# a\nwords of a\n", "b.md": "# b\n", "c.md": "# c\n", "d.md": "# d\nstays\n",
                     "f/in.md": "# in\n", "f/picture.png": "not really"}
            vault = s.open_new_vault(files)
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("d.md")))
            picked = "return [...document.querySelectorAll('.tree-row.picked')].map(r => r.dataset.path);"
            # Shift+arrows grow the selection from the focused row; Escape lets it go.
            s.driver.execute_script("document.querySelector(arguments[0]).querySelector('button').focus();", ROW.format("a.md"))
            ActionChains(s.driver).key_down(Keys.SHIFT).send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN).key_up(Keys.SHIFT).perform()
            self.assertEqual(s.driver.execute_script(picked), ["a.md", "b.md", "c.md"])
            ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
            self.assertEqual(s.driver.execute_script(picked), [])

            click(s, "a.md")
            click(s, "b.md", shiftKey=True)
            click(s, "d.md", shiftKey=True, ctrlKey=True)
            click(s, "b.md", shiftKey=True, ctrlKey=True)
            self.assertEqual(s.driver.execute_script(picked), ["a.md", "d.md"])
            click(s, "c.md", shiftKey=True, ctrlKey=True)
            self.assertEqual(s.driver.execute_script(picked), ["a.md", "c.md", "d.md"])
            self.assertEqual(menu_on(s, "c.md"), ["Move 3 items to…", "Delete 3 items"])
            ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()

            wait_for_history(s, "a.md", "c.md", "d.md", "f/in.md")
            ActionChains(s.driver).send_keys(Keys.DELETE).perform()
            s.wait_for(lambda: "Move 3 notes to the trash?" in s.text("#notice"), message="no single question was asked")
            notice_button(s, "Delete").click()
            s.wait_for(lambda: not any(os.path.exists(os.path.join(vault, n)) for n in ["a.md", "c.md", "d.md"]),
                       message="the selection was not deleted")
            self.assertTrue(os.path.exists(os.path.join(vault, "b.md")))
            s.wait_for(lambda: "3 items were moved to the trash." in s.text("#notice"))
            notice_button(s, "Undo").click()
            s.wait_for(lambda: all(os.path.exists(os.path.join(vault, n)) for n in ["a.md", "c.md", "d.md"]),
                       message="Undo did not bring every note back")
            with open(os.path.join(vault, "a.md"), encoding="utf-8") as f:
                self.assertIn("words of a", f.read())

            # A folder's delete names what the core counts in it.
            menu_on(s, "f")
            choose(s, "Delete")
            s.wait_for(lambda: "Move the folder f and the 1 note and 1 other file in it to the trash?" in s.text("#notice"),
                       message="the folder's question did not count what it holds")
            notice_button(s, "Delete").click()
            s.wait_for(lambda: not os.path.exists(os.path.join(vault, "f")), message="the folder was not deleted")
            s.wait_for(lambda: "The folder f was moved to the trash." in s.text("#notice"))
            # Undo brings back the notes history keeps (the picture had none).
            notice_button(s, "Undo").click()
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "f", "in.md")), message="Undo did not bring the folder's note back")

    def test_rows_dragged_onto_folders_and_a_note_alt_dragged_into_the_editor(self):
        with tovel_session(BINARY) as s:
            os.makedirs(os.path.join(s.home, "Notes", "two"))
            os.makedirs(os.path.join(s.home, "Notes", "one", "inner"))
            vault = s.open_new_vault({"n.md": "# n\n", "one/x.md": "# x\n", "host.md": "start\n"})
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("two")))
            self.assertTrue(drag(s, "n.md", ROW.format("one")))
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "one", "n.md")), message="the note was not moved")
            notice_button(s, "Dismiss").click()
            # A folder dropped on another goes inside it with its notes; Undo moves it back.
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("one")))
            self.assertTrue(drag(s, "one", ROW.format("two")))
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "two", "one", "x.md")), message="the folder was not moved")
            s.wait_for(lambda: "one is now two/one." in s.text("#notice"))
            notice_button(s, "Undo").click()
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "one", "n.md")), message="Undo did not move the folder back")
            # A folder dropped into a folder of its own is refused in the core's words; nothing moves.
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("one")))
            s.open_note("host.md")
            expand(s, "one")
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("one/inner")),
                       message="the inner folder was not listed")
            drag(s, "one", ROW.format("one/inner"))
            s.wait_for(lambda: "The folder one could not be moved" in s.text("#notice"), message="the refusal was not shown")
            self.assertTrue(os.path.isdir(os.path.join(vault, "one", "inner")))
            self.assertFalse(os.path.exists(os.path.join(vault, "one", "inner", "one")))
            notice_button(s, "Dismiss").click()

            # Rows picked together are dragged together, and put back together by Undo.
            expand(s, "two")
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("two")))
            click(s, "host.md")
            s.wait_for(lambda: s.text("#note-path") == "host.md")
            click(s, "one", shiftKey=True, ctrlKey=True)
            self.assertTrue(drag(s, "host.md", ROW.format("two")))
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "two", "host.md"))
                       and os.path.exists(os.path.join(vault, "two", "one", "n.md")), message="the picked rows did not move")
            s.wait_for(lambda: "Moved 2 items to two." in s.text("#notice"))
            s.wait_for(lambda: s.text("#note-path") == "two/host.md", message="the open note did not follow its move")
            notice_button(s, "Undo").click()
            s.wait_for(lambda: os.path.exists(os.path.join(vault, "host.md"))
                       and os.path.exists(os.path.join(vault, "one", "n.md")), message="Undo did not put the rows back")
            s.wait_for(lambda: s.text("#note-path") == "host.md", message="the open note did not follow it back")
            expand(s, "one")
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, ROW.format("one/n.md")))

            # Alt-drag of a note into the editor writes its embed where it is dropped.
            self.assertEqual(s.text("#note-path"), "host.md")
            drag(s, "one/n.md", ".cm-content .cm-line", alt=True)
            s.wait_for(lambda: "![[one/n]]" in s.driver.execute_script(
                "return document.querySelector('.cm-content').innerText;"), message="no embed was dropped in")


if __name__ == "__main__":
    unittest.main(verbosity=2)
