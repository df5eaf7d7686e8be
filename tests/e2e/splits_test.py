"""End to end: panes in the real window. Splitting right and down, moving and dragging a tab to
another pane, focusing panes by their keys, merging and closing panes, the twelve-pane limit, and
the panes, tabs, focused pane, scroll positions and window size coming back after a restart."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

LONG = "# Long\n\n" + "".join(f"Paragraph {i} of the long note.\n\n" for i in range(200))
FILES = {"Long.md": LONG, "Links.md": "# Links\n\nSee [[Short]] here.\n", "Short.md": "# Short\n\nA few words.\n"}


def panes(s):
    """Each pane in reading order as (its tab titles joined by '+', focused, active title)."""
    return [tuple(p) for p in s.driver.execute_script(
        "return [...document.querySelectorAll('#panes .pane')].map(p => ["
        "[...p.querySelectorAll('.tab .tab-open')].map(t => t.textContent).join('+'),"
        "p.classList.contains('focused'),"
        "p.querySelector('.tab.active .tab-open')?.textContent ?? null]);")]


def focused_tabs(s):
    return next(titles for titles, focused, _ in panes(s) if focused).split("+")


def shape(s):
    """The session's layout for the active vault, drawn as row(a, col(b, c)) with groups' tab notes."""
    session = s.invoke("get_workspace_session")
    ctx = session["vaults"][session["active_vault_id"]]

    def draw(node):
        if node["kind"] == "group":
            return "+".join((t["note_path"] or t["view"]).removesuffix(".md") for t in node["tabs"])
        return f"{node['axis']}({', '.join(draw(c) for c in node['children'])})"
    return draw(ctx["layout"]), ctx["focused_group"]


def keys(s, *chord):
    # Sent to the page rather than the editor, so the keys the editor keeps for itself stay out.
    s.driver.execute_script("document.activeElement?.blur();")
    chain = ActionChains(s.driver)
    for k in chord[:-1]:
        chain.key_down(k)
    chain.send_keys(chord[-1])
    for k in reversed(chord[:-1]):
        chain.key_up(k)
    chain.perform()


def palette(s, words):
    keys(s, Keys.CONTROL, "k")
    s.wait_for(lambda: s.driver.find_element(By.ID, "switcher").is_displayed())
    ActionChains(s.driver).send_keys(words).perform()
    s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, "#switcher-list li.chosen .switcher-command"))
    chosen = s.driver.find_element(By.CSS_SELECTOR, "#switcher-list li.chosen .switcher-command").text
    ActionChains(s.driver).send_keys(Keys.ENTER).perform()
    return chosen


def drag_tab(s, title, pane_index):
    """Drags the tab titled `title` onto the strip of the pane numbered `pane_index` (from 1)."""
    s.driver.execute_script("""
        const tab = [...document.querySelectorAll('#panes .tab')].find(t => t.querySelector('.tab-open').textContent === arguments[0]);
        const strip = document.querySelector(`#panes .pane[data-pane="${arguments[1]}"] .tab-strip`);
        const data = new DataTransfer();
        tab.dispatchEvent(new DragEvent('dragstart', {bubbles: true, dataTransfer: data}));
        strip.dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: data}));
        strip.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: data}));
    """, title, pane_index)


class SplitsTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tovel-e2e-splits-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_split_move_drag_and_come_back_after_a_restart(self):
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            # A size and place of the window other than the ones it opens with at first.
            d.set_window_rect(x=60, y=40, width=1040, height=720)
            s.open_new_vault(FILES)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Long.md"]'))
            s.open_note("Links.md")
            # Each step: what is done, the panes drawn after it, the layout the session keeps.
            steps = [
                (lambda: keys(s, Keys.CONTROL, "\\"),
                 [("Links", False, "Links"), ("Links", True, "Links")], ("row(Links, Links)", [1])),
                (lambda: s.open_note("Long.md"),
                 [("Links", False, "Links"), ("Long", True, "Long")], ("row(Links, Long)", [1])),
                (lambda: keys(s, Keys.CONTROL, Keys.SHIFT, "\\"),
                 [("Links", False, "Links"), ("Long", False, "Long"), ("Long", True, "Long")],
                 ("row(Links, col(Long, Long))", [1, 1])),
                (lambda: keys(s, Keys.CONTROL, Keys.ALT, Keys.ARROW_UP),
                 [("Links", False, "Links"), ("Long", True, "Long"), ("Long", False, "Long")],
                 ("row(Links, col(Long, Long))", [1, 0])),
                (lambda: keys(s, Keys.CONTROL, Keys.ALT, Keys.ARROW_LEFT),
                 [("Links", True, "Links"), ("Long", False, "Long"), ("Long", False, "Long")],
                 ("row(Links, col(Long, Long))", [0])),
                (lambda: s.driver.execute_script(
                    "document.querySelector('.tree-note[data-path=\"Short.md\"] .tree-open')"
                    ".dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}));"),
                 [("Links+Short", True, "Short"), ("Long", False, "Long"), ("Long", False, "Long")],
                 ("row(Links+Short, col(Long, Long))", [0])),
                # The active tab sent to the next pane, and dragged back to the first one.
                (lambda: palette(s, "Move tab to the next pane"),
                 [("Links", False, "Links"), ("Long+Short", True, "Short"), ("Long", False, "Long")],
                 ("row(Links, col(Long+Short, Long))", [1, 0])),
                (lambda: drag_tab(s, "Short", 1),
                 [("Links+Short", True, "Short"), ("Long", False, "Long"), ("Long", False, "Long")],
                 ("row(Links+Short, col(Long, Long))", [0])),
                # A tab docked below its pane gets a pane of its own.
                (lambda: palette(s, "Dock tab down"),
                 [("Links", False, "Links"), ("Short", True, "Short"), ("Long", False, "Long"), ("Long", False, "Long")],
                 ("row(col(Links, Short), col(Long, Long))", [0, 1])),
            ]
            for number, (act, drawn, kept) in enumerate(steps):
                act()
                s.wait_for(lambda: panes(s) == drawn, message=f"step {number}: the panes are {panes(s)}")
                s.wait_for(lambda: shape(s) == (kept[0], kept[1]), message=f"step {number}: the session keeps {shape(s)}")
            # The focused pane holds the editor with its note; another pane shows its own note.
            self.assertEqual(s.text("#note-path"), "Short.md")
            self.assertTrue(d.execute_script("return document.querySelector('.pane.focused #editor') !== null;"))
            s.wait_for(lambda: "Paragraph 3 of the long note" in d.execute_script(
                "return document.querySelector('.pane[data-pane=\"3\"] .pane-preview').innerText;"),
                message="the unfocused pane does not show its note")
            # The third pane focused by a click; its long note scrolled down.
            d.execute_script("document.querySelector('.pane[data-pane=\"3\"] .pane-body')"
                             ".dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));")
            s.wait_for(lambda: s.text("#note-path") == "Long.md" and panes(s)[2][1])
            s.driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
            d.execute_script("const v = document.querySelector('#editor .cm-scroller'); v.scrollTop = 1200;"
                             "v.dispatchEvent(new Event('scroll'));")
            s.wait_for(lambda: self._scroll_of(s, 2) >= 1000, message="the scroll was not kept in the session")
            s.wait_for(lambda: shape(s)[1] == [1, 0])
            # Text written in one pane shows, once saved, in the other pane holding the same note.
            d.execute_script(
                "const cm = document.querySelector('#editor .cm-content').cmTile.root.view;"
                "const at = cm.state.doc.lineAt(cm.viewport.from + 200).from;"
                "cm.dispatch({changes: {from: at, insert: 'Typed in the third pane. '}});")
            s.wait_for(lambda: "Typed in the third pane." in d.execute_script(
                "return document.querySelector('.pane[data-pane=\"4\"] .pane-preview').innerText;"),
                message="the other pane of the same note was not drawn again")
            # Its caret put down on a paragraph below the top.
            caret = d.execute_script(
                "const cm = document.querySelector('#editor .cm-content').cmTile.root.view;"
                "const at = cm.state.doc.toString().indexOf('Paragraph 30 ') + 6;"
                "cm.dispatch({selection: {anchor: at}}); cm.contentDOM.dispatchEvent(new Event('keyup', {bubbles: true})); return at;")
            s.wait_for(lambda: d.execute_script(
                "return Object.keys(localStorage).filter(k => k.endsWith(':Long.md')).map(k => localStorage.getItem(k));")
                == [str(caret)], message="the caret was not kept")
            # The divider between the two columns dragged to three tenths of the width.
            divider = d.find_element(By.CSS_SELECTOR, "#panes > .pane-split > .pane-divider")
            box = d.execute_script("const r = document.querySelector('#panes > .pane-split').getBoundingClientRect();"
                                   "return [r.left, r.width];")
            here = d.execute_script("const r = arguments[0].getBoundingClientRect(); return r.left + r.width / 2;", divider)
            target = box[0] + 0.3 * box[1]
            ActionChains(d).click_and_hold(divider).move_by_offset(int((target - here) / 2), 0) \
                .move_by_offset(int(target - here) - int((target - here) / 2), 0).release().perform()
            s.wait_for(lambda: abs(self._root_ratios(s)[0] - 0.6) < 0.05, message=f"the ratios kept are {self._root_ratios(s)}")
            widths = self._column_widths(d)
            rect = d.get_window_rect()
            self.assertEqual(rect, {"x": 60, "y": 40, "width": 1040, "height": 720})
            s.close_program()

        with tovel_session(BINARY, home=self.home) as s:
            s.wait_for(lambda: s.text("#note-path") == "Long.md", message="the focused pane did not come back")
            s.wait_for(lambda: panes(s) == [("Links", False, "Links"), ("Short", False, "Short"),
                                            ("Long", True, "Long"), ("Long", False, "Long")],
                       message=f"the panes came back as {panes(s)}")
            self.assertTrue(s.driver.execute_script("return document.querySelector('.pane[data-pane=\"3\"] #editor') !== null;"))
            s.wait_for(lambda: s.driver.execute_script("return document.querySelector('#editor .cm-scroller').scrollTop;") >= 1000,
                       message="the scroll position did not come back")
            self.assertEqual(s.driver.get_window_rect(), rect, "the window's size and place did not come back")
            self.assertEqual(s.driver.execute_script(
                "return document.querySelector('#editor .cm-content').cmTile.root.view.state.selection.main.head;"),
                caret, "the caret did not come back")
            self.assertEqual(self._column_widths(s.driver), widths, "the panes' widths did not come back")

            # Merging and closing panes: the tabs join the next pane; the last pane stays.
            for act, drawn in [
                (lambda: palette(s, "Merge pane into the next pane"),
                 [("Links", False, "Links"), ("Short", False, "Short"), ("Long+Long", True, "Long")]),
                (lambda: keys(s, Keys.CONTROL, Keys.ALT, Keys.ARROW_LEFT),
                 [("Links", True, "Links"), ("Short", False, "Short"), ("Long+Long", False, "Long")]),
                (lambda: palette(s, "Close pane"),
                 [("Short", True, "Short"), ("Long+Long", False, "Long")]),
            ]:
                act()
                s.wait_for(lambda: panes(s) == drawn, message=f"the panes are {panes(s)}, not {drawn}")

    def test_a_thirteenth_pane_is_refused_with_the_reason(self):
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            s.open_new_vault(FILES)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Short.md"]'))
            s.open_note("Short.md")
            # Twelve panes, each split from the newest pane: right and down in turn four levels deep,
            # then down along the deepest split.
            for i in range(11):
                if i % 2 == 0 and i < 4:
                    keys(s, Keys.CONTROL, "\\")
                else:
                    keys(s, Keys.CONTROL, Keys.SHIFT, "\\")
                s.wait_for(lambda: len(panes(s)) == i + 2, message=f"split {i + 1} made no pane")
                if i == 3:
                    # A split that would nest a fifth level is refused; one along the same axis is not.
                    keys(s, Keys.CONTROL, "\\")
                    s.wait_for(lambda: "at most 4 deep" in s.text("#notice"), message="the deep split was not refused")
            keys(s, Keys.CONTROL, "\\")
            s.wait_for(lambda: "at most 12 panes" in s.text("#notice"), message="the thirteenth pane was not refused")
            self.assertEqual(len(panes(s)), 12)
            session = s.invoke("get_workspace_session")

            def count(node):
                return 1 if node["kind"] == "group" else sum(count(c) for c in node["children"])
            self.assertEqual(count(session["vaults"][session["active_vault_id"]]["layout"]), 12)

            # A pane holds twenty tabs: new tabs up to them, the next one refused with the reason.
            for n in range(2, 21):
                keys(s, Keys.CONTROL, "t")
                s.wait_for(lambda: len(focused_tabs(s)) == n, message=f"tab {n} did not open")
            keys(s, Keys.CONTROL, "t")
            s.wait_for(lambda: "at most 20 tabs" in s.text("#notice"), message="the 21st tab was not refused")
            self.assertEqual(len(focused_tabs(s)), 20)

    @staticmethod
    def _root_ratios(s):
        session = s.invoke("get_workspace_session")
        return session["vaults"][session["active_vault_id"]]["layout"]["ratios"]

    @staticmethod
    def _column_widths(d):
        return d.execute_script("return [...document.querySelectorAll('#panes > .pane-split > .pane-split')]"
                                ".map(e => Math.round(e.getBoundingClientRect().width));")

    @staticmethod
    def _scroll_of(s, pane):
        session = s.invoke("get_workspace_session")
        node = session["vaults"][session["active_vault_id"]]["layout"]
        groups = []

        def walk(n):
            if n["kind"] == "group":
                groups.append(n)
            else:
                for c in n["children"]:
                    walk(c)
        walk(node)
        return groups[pane]["tabs"][0]["scroll"] or 0


if __name__ == "__main__":
    unittest.main(verbosity=2)
