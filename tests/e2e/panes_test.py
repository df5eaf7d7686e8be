"""End to end: the pane's tabs in the real window. Ctrl+click on a tree row or a link opens a new
tab; the tab keys walk, move and close tabs; each view opens as its own tab (asked again, the same
tab is focused) and closing it goes back to the last note; the tabs, the focused tab, its scroll
position and caret come back after a restart."""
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
from splits_test import palette  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

LONG = "# Long\n\n" + "".join(f"Paragraph {i} of the long note.\n\n" for i in range(200))
FILES = {"Long.md": LONG, "Links.md": "# Links\n\nSee [[Short]] here.\n", "Short.md": "# Short\n\nA few words.\n"}


def tabs(s):
    """The strip's tabs as (title, view, active)."""
    return [tuple(t) for t in s.driver.execute_script(
        "return [...document.querySelectorAll('.pane.focused .tab')].map(t => "
        "[t.querySelector('.tab-open').textContent, t.dataset.view, t.classList.contains('active')]);")]


def active_title(s):
    return next((title for title, _, active in tabs(s) if active), None)


def ctrl_click(s, el):
    ActionChains(s.driver).key_down(Keys.CONTROL).click(el).key_up(Keys.CONTROL).perform()


def tree_row(s, path):
    return s.driver.find_element(By.CSS_SELECTOR, f'.tree-note[data-path="{path}"] .tree-open')


def keys(s, *chord):
    chain = ActionChains(s.driver)
    for k in chord[:-1]:
        chain.key_down(k)
    chain.send_keys(chord[-1])
    for k in reversed(chord[:-1]):
        chain.key_up(k)
    chain.perform()


class PanesTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tovel-e2e-panes-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_tabs_open_walk_close_and_come_back_after_a_restart(self):
        with tovel_session(BINARY, home=self.home) as s:
            s.open_new_vault(FILES)
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Links.md"]'))
            s.open_note("Links.md")
            self.assertEqual(tabs(s), [("Links", "editor", True)])
            # A plain click replaces the tab's note; Ctrl+click opens a new tab.
            ctrl_click(s, tree_row(s, "Long.md"))
            s.wait_for(lambda: s.text("#note-path") == "Long.md")
            self.assertEqual(tabs(s), [("Links", "editor", False), ("Long", "editor", True)])

            # The tab keys: previous and next wrap, moving reorders, the editor follows the active tab.
            table = [
                ((Keys.CONTROL, Keys.PAGE_UP), ["Links", "Long"], "Links"),
                ((Keys.CONTROL, Keys.PAGE_UP), ["Links", "Long"], "Long"),
                ((Keys.CONTROL, Keys.PAGE_DOWN), ["Links", "Long"], "Links"),
            ]
            for chord, order, active in table:
                keys(s, *chord)
                s.wait_for(lambda: active_title(s) == active and s.text("#note-path") == f"{active}.md",
                           message=f"{chord} did not make {active} the active tab")
                self.assertEqual([t for t, _, _ in tabs(s)], order)

            # Ctrl+click on a link in the note opens its note in a new tab beside it.
            link = s.driver.execute_script(
                "return [...document.querySelectorAll('#editor .cm-line')].find(l => l.textContent.includes('Short')) || null;")
            ActionChains(s.driver).key_down(Keys.CONTROL).move_to_element(link).move_by_offset(-link.size["width"] // 2 + 60, 0) \
                .click().key_up(Keys.CONTROL).perform()
            s.wait_for(lambda: s.text("#note-path") == "Short.md", message="Ctrl+click on the link opened nothing")
            self.assertEqual(tabs(s), [("Links", "editor", False), ("Short", "editor", True), ("Long", "editor", False)])
            keys(s, Keys.CONTROL, "w")
            s.wait_for(lambda: [t for t, _, _ in tabs(s)] == ["Links", "Long"], message="Ctrl+W closed no tab")
            self.assertEqual(active_title(s), "Long")
            # The tab commands without default keys run from the palette.
            for words, order in [("Move tab left", ["Long", "Links"]), ("Move tab right", ["Links", "Long"])]:
                keys(s, Keys.CONTROL, "k")
                s.wait_for(lambda: s.driver.find_element(By.ID, "switcher").is_displayed())
                ActionChains(s.driver).send_keys(words).perform()
                s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, "#switcher-list li.chosen .switcher-command"))
                ActionChains(s.driver).send_keys(Keys.ENTER).perform()
                s.wait_for(lambda: [t for t, _, _ in tabs(s)] == order, message=f"{words} did not reorder the tabs")

            # The long note scrolled and its caret put down, then the window closed.
            s.driver.execute_script("document.querySelector('.pane.focused .tab[data-path=\"Long.md\"] .tab-open').click();")
            s.wait_for(lambda: s.text("#note-path") == "Long.md")
            # The tab puts its own scroll back at the next frame; the test scrolls after it.
            s.driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
            s.driver.execute_script(
                "const v = document.querySelector('#editor .cm-scroller'); v.scrollTop = 1500;"
                "v.dispatchEvent(new Event('scroll'));")
            caret = LONG.index("Paragraph 40 ") + 4
            s.driver.execute_script(
                "const cm = document.querySelector('#editor .cm-content').cmTile.root.view;"
                "cm.dispatch({selection: {anchor: arguments[0]}}); cm.contentDOM.dispatchEvent(new Event('keyup'));", caret)
            s.wait_for(lambda: self._saved_scroll(s) >= 1000, message="the scroll was not kept in the session")

        with tovel_session(BINARY, home=self.home) as s:
            s.wait_for(lambda: s.text("#note-path") == "Long.md", message="the focused tab did not come back")
            self.assertEqual(tabs(s), [("Links", "editor", False), ("Long", "editor", True)])
            s.wait_for(lambda: s.driver.execute_script("return document.querySelector('#editor .cm-scroller').scrollTop;") >= 1000,
                       message="the scroll position did not come back")
            self.assertEqual(s.driver.execute_script(
                "return document.querySelector('#editor .cm-content').cmTile.root.view.state.selection.main.head;"), caret)

    def test_a_kept_scroll_the_note_no_longer_reaches_gives_way(self):
        # Each way a scroll can come right after opening: the caret put somewhere and scrolled to (as
        # the outline panel does), and the scroll bar dragged. The scroll stays where it was put.
        moves = [
            ("the caret moved to the top",
             "document.querySelector('#editor .cm-content').cmTile.root.view.dispatch({selection: {anchor: 0}, scrollIntoView: true});"),
            ("the scroll bar dragged to the top", "document.querySelector('#editor .cm-scroller').scrollTop = 0;"),
        ]
        scroll_top = "return document.querySelector('#editor .cm-scroller').scrollTop;"
        for i, (what, move) in enumerate(moves):
            home = os.path.join(self.home, str(i))
            os.makedirs(home)
            # The note is scrolled far down, then made shorter on disk while the program is closed:
            # the kept scroll is out of its reach.
            with tovel_session(BINARY, home=home) as s:
                vault = s.open_new_vault({"Long.md": LONG})
                s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Long.md"]'))
                s.open_note("Long.md")
                s.driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
                s.driver.execute_script(
                    "const v = document.querySelector('#editor .cm-scroller'); v.scrollTop = 4000;"
                    "v.dispatchEvent(new Event('scroll'));"
                    "document.querySelector('#editor .cm-content').dispatchEvent(new Event('keyup'));")
                s.wait_for(lambda: self._saved_scroll(s) >= 3500, message="the scroll was not kept in the session")
            short = "# Long\n\n" + "".join(f"Paragraph {n} of the long note.\n\n" for n in range(30))
            with open(os.path.join(vault, "Long.md"), "w", encoding="utf-8") as f:
                f.write(short)

            with tovel_session(BINARY, home=home) as s:
                s.wait_for(lambda: s.text("#note-path") == "Long.md" and "Paragraph 29 " in s.driver.execute_script(
                    "return document.querySelector('#editor .cm-content').cmTile.root.view.state.doc.toString();"),
                    message="the note did not come back")
                s.wait_for(lambda: s.driver.execute_script(scroll_top) > 100,
                           message="the kept scroll was not put back as far as the note reaches")
                reached = s.driver.execute_script(scroll_top)
                # Where the move put the scroll (two frames on), and where it is a second and more of
                # frames later: as long as the kept scroll was ever set again.
                moved, later = s.driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];" + move +
                    "let n = 0; let moved = null; const v = document.querySelector('#editor .cm-scroller');"
                    "const frame = () => { if (++n === 2) moved = v.scrollTop;"
                    " if (n < 90) requestAnimationFrame(frame); else done([moved, v.scrollTop]); };"
                    "requestAnimationFrame(frame);")
                self.assertTrue(moved < reached / 2 and later == moved,
                                f"{what}: the kept scroll ({reached}) was set again over the move ({moved}, then {later})")

    @staticmethod
    def _saved_scroll(s):
        session = s.invoke("get_workspace_session")
        layout = session["vaults"][session["active_vault_id"]]["layout"]
        return next((t["scroll"] or 0 for t in layout["tabs"] if t["note_path"] == "Long.md"), 0)

    def test_each_view_opens_as_one_tab_and_closing_it_goes_back_to_the_note(self):
        with tovel_session(BINARY, home=self.home) as s:
            s.open_new_vault(FILES)
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Short.md"]'))
            s.open_note("Short.md")
            views = [("open-tags", "tags"), ("open-graph", "graph"), ("open-tasks", "tasks"), ("open-storage", "storage"),
                     ("open-history", "history"), ("open-activity", "activity"), ("open-settings", "settings"),
                     ("show-vaults", "vaults")]
            for button, view in views:
                s.driver.find_element(By.ID, button).click()
                s.wait_for(lambda: any(v == view and a for _, v, a in tabs(s)), message=f"{view} opened no tab")
                self.assertFalse(s.driver.find_element(By.ID, "workspace").is_displayed(),
                                 f"the {view} view is stacked over the editor")
            self.assertEqual(len(tabs(s)), len(views) + 1)
            # Asked again, each view focuses its tab rather than opening a second one.
            for button, view in views:
                s.driver.find_element(By.ID, button).click()
                s.wait_for(lambda: any(v == view and a for _, v, a in tabs(s)), message=f"{view}'s tab was not focused")
                self.assertEqual(len(tabs(s)), len(views) + 1, f"{view} opened a second tab")
            s.driver.find_element(By.ID, "open-tags").click()
            s.wait_for(lambda: active_title(s) == "Tags")
            self.assertTrue(s.driver.find_element(By.ID, "tags-view").is_displayed())
            # Escape leaves the view: its tab closes and the note tab comes back.
            s.driver.find_element(By.CSS_SELECTOR, "#tags-view button").send_keys(Keys.ESCAPE)
            s.wait_for(lambda: active_title(s) == "Short", message="Escape did not go back to the note tab")
            self.assertNotIn("tags", [v for _, v, _ in tabs(s)])
            self.assertTrue(s.driver.find_element(By.ID, "editor").is_displayed())

    def test_the_sidebar_and_panel_keep_their_state_and_vault_buttons_wait_for_a_vault(self):
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed())
            # Before any vault: the vault-only buttons are disabled and say why; clicking shows no error.
            for button in ["new-note", "today", "open-tags", "open-graph", "open-tasks", "open-history"]:
                el = d.find_element(By.ID, button)
                self.assertFalse(el.is_enabled(), f"{button} acts before a vault is open")
                self.assertIn("open a vault first", el.get_attribute("title"))
            keys(s, Keys.CONTROL, "t")
            d.find_element(By.ID, "open-settings").click()
            self.assertEqual(d.find_element(By.ID, "notice").get_attribute("hidden"), "true")
            # The settings take the vault list's place as a tab; closing it brings the list back.
            s.wait_for(lambda: d.find_element(By.ID, "settings").is_displayed() and tabs(s) == [("Settings", "settings", True)])
            self.assertFalse(d.find_element(By.ID, "vault-path").is_displayed())
            keys(s, Keys.CONTROL, "w")
            s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed(), message="the vault list did not come back")

            s.open_new_vault(FILES)
            s.wait_for(lambda: d.find_element(By.ID, "new-note").is_enabled(), message="the buttons stayed disabled")
            # The tooltips name the command's keys as the core resolved them.
            self.assertIn("Ctrl+J", d.find_element(By.ID, "today").get_attribute("title"))
            self.assertNotIn("open a vault first", d.find_element(By.ID, "today").get_attribute("title"))
            # The journal strip hidden and shown again (shown at first): today's page is among its days.
            self.assertTrue(s.invoke("get_journal_strip_shown"))
            for shown in (False, True):
                d.find_element(By.ID, "toggle-journal-strip").click()
                s.wait_for(lambda: s.invoke("get_journal_strip_shown") is shown)
            d.find_element(By.ID, "today").click()
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#journal-strip .journal-day.current"),
                       message="today's page is not in the journal strip")
            # The sidebar's edge dragged 80 pixels wider, and the right panel collapsed by its keys.
            bar = d.find_element(By.CSS_SELECTOR, ".sidebar")
            before = bar.size["width"]
            handle = d.find_element(By.ID, "sidebar-resizer")
            ActionChains(d).click_and_hold(handle).move_by_offset(40, 0).move_by_offset(40, 0).release().perform()
            # The handle is grabbed at its middle, a few pixels inside the edge.
            s.wait_for(lambda: abs(s.invoke("get_sidebar_width") - (before + 80)) <= 4,
                       message=f"the dragged width was not kept (was {before})")
            kept = s.invoke("get_sidebar_width")
            self.assertEqual(bar.size["width"], kept)
            # The references section folded to its heading.
            d.find_element(By.CSS_SELECTOR, '.panel-part[data-section="references"] .panel-fold').click()
            s.wait_for(lambda: "references" in s.invoke("get_right_panel_prefs")["collapsed_sections"])
            self.assertFalse(d.find_element(By.ID, "references").is_displayed())
            keys(s, Keys.CONTROL, Keys.ALT, "b")
            s.wait_for(lambda: s.invoke("get_right_panel_prefs")["collapsed"] is True)
            self.assertFalse(d.find_element(By.ID, "panel").is_displayed())

        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            s.wait_for(lambda: d.find_element(By.ID, "new-note").is_enabled())
            s.wait_for(lambda: d.find_element(By.CSS_SELECTOR, ".sidebar").size["width"] == kept,
                       message="the sidebar's width did not come back")
            self.assertFalse(d.find_element(By.ID, "panel").is_displayed(), "the collapsed panel came back")
            self.assertEqual(d.find_element(By.CSS_SELECTOR, '.panel-part[data-section="references"] .panel-fold')
                             .get_attribute("aria-expanded"), "false", "the folded section came back open")
            # Collapsed by its keys, the sidebar stays collapsed after the next restart.
            keys(s, Keys.CONTROL, Keys.SHIFT, "b")
            s.wait_for(lambda: not d.find_element(By.CSS_SELECTOR, ".sidebar").is_displayed())
            s.wait_for(lambda: s.invoke("get_sidebar_collapsed") is True)

        with tovel_session(BINARY, home=self.home) as s:
            s.wait_for(lambda: s.text("#vault-name") == "Notes", message="the vault did not come back")
            self.assertFalse(s.driver.find_element(By.CSS_SELECTOR, ".sidebar").is_displayed())

    def test_before_any_vault_every_palette_command_runs_without_an_error(self):
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed())
            # Every error the notice shows is recorded, also one that a later notice replaces at once.
            d.execute_script("""
                window.shownErrors = [];
                const notice = document.getElementById('notice');
                new MutationObserver(() => {
                  for (const el of notice.querySelectorAll('[role=alert]')) window.shownErrors.push(el.textContent);
                  if (/argument/i.test(notice.textContent)) window.shownErrors.push(notice.textContent);
                }).observe(notice, {childList: true, subtree: true, characterData: true});""")
            keys(s, Keys.CONTROL, "k")
            s.wait_for(lambda: d.find_element(By.ID, "switcher").is_displayed())
            commands = d.execute_script(
                "return [...document.querySelectorAll('#switcher-list .switcher-command')].map(e => e.dataset.command);")
            ActionChains(d).send_keys(Keys.ESCAPE).perform()
            # The palette offers the window's commands and views before a vault too.
            for expected in ("app.settings", "tab.new", "split.right", "pane.merge", "app.tasks", "view.graph"):
                self.assertIn(expected, commands)
            for command in commands:
                keys(s, Keys.CONTROL, "k")
                s.wait_for(lambda: d.find_element(By.ID, "switcher").is_displayed(), message=f"no palette after {command}")
                d.execute_script("document.querySelector(`#switcher-list .switcher-command[data-command='${arguments[0]}']`).click();",
                                 command)
                # A call to the core answered after the command's own calls were made.
                s.invoke("get_app_version")
                self.assertEqual(d.execute_script("return window.shownErrors;"), [], f"{command} showed an error")
                d.execute_script("document.activeElement?.blur(); document.querySelector('#notice button')?.click();")
            # The tabs those commands opened (the sync account's pane, the vault's sync view, and the
            # settings that the update, reminder and diagnostics entries open at one of their fields)
            # are closed by their Close: the vault list is back, and a vault opens from it as on a
            # fresh start.
            for view in ("sync", "vaultSync", "settings"):
                d.execute_script("document.querySelector(`.tab[data-view='${arguments[0]}'] .tab-close`)?.click();", view)
            s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed(), message="the vault list did not come back")
            s.open_new_vault(FILES)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Short.md"]'))
            s.open_note("Short.md")
            self.assertEqual(d.execute_script("return window.shownErrors;"), [])

    def test_notices_float_over_the_note_information_fades_and_errors_stay(self):
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            s.open_new_vault(FILES)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Short.md"]'))
            s.open_note("Short.md")
            editor_box = "const r = document.getElementById('editor').getBoundingClientRect(); return [r.top, r.height];"
            before = d.execute_script(editor_box)
            notice = d.find_element(By.ID, "notice")
            # Information: the only pane cannot be closed.
            self.assertEqual(palette(s, "Close pane"), "Close pane")
            s.wait_for(lambda: notice.is_displayed() and "only pane" in notice.text)
            self.assertEqual(d.execute_script(editor_box), before, "the notice pushed the note aside")
            s.wait_for(lambda: not notice.is_displayed(), timeout=15, message="the information did not fade")
            # An error: a folder that is not there, opened from the vault list's tab.
            d.find_element(By.ID, "show-vaults").click()
            s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed())
            d.find_element(By.ID, "vault-path").send_keys(os.path.join(self.home, "no such folder"))
            d.find_element(By.ID, "vault-open-folder").click()
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#notice .notice-text[role=alert]"))
            # Past the time information stays, the error is still there, until it is dismissed.
            d.execute_async_script("setTimeout(arguments[0], 8000);")
            self.assertTrue(notice.is_displayed(), "the error faded before it was dismissed")
            next(b for b in notice.find_elements(By.TAG_NAME, "button") if b.text == "Dismiss").click()
            s.wait_for(lambda: not notice.is_displayed())

    def test_the_right_panel_shows_properties_and_outline_and_keeps_hidden_sections(self):
        note = "---\ntitle: Garden plan\ntags:\n  - garden\n  - spring\n---\n# Garden\n\n" + "text\n\n" * 80 + "## Beds\n\n```\n# not a heading\n```\n"
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            s.open_new_vault({"Garden.md": note, **FILES})
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="Garden.md"]'))
            s.open_note("Garden.md")
            s.wait_for(lambda: s.text("#properties") != "" and "Beds" in s.text("#structure"))
            self.assertEqual(d.execute_script(
                "return [...document.querySelectorAll('#properties dt, #properties dd')].map(e => e.textContent);"),
                ["title", "Garden plan", "tags", "garden, spring"])
            self.assertEqual(d.execute_script(
                "return [...document.querySelectorAll('#structure button')].map(e => e.textContent);"), ["Garden", "Beds"])
            # A heading of the outline puts the caret on its line.
            d.execute_script("[...document.querySelectorAll('#structure button')].find(b => b.textContent === 'Beds').click();")
            s.wait_for(lambda: d.execute_script(
                "const cm = document.querySelector('#editor .cm-content').cmTile.root.view;"
                "return cm.state.doc.lineAt(cm.state.selection.main.head).text;") == "## Beds")
            # Another note: its own outline, and no properties.
            s.open_note("Short.md")
            s.wait_for(lambda: s.text("#structure") == "Short" and "no properties" in s.text("#properties"))
            # Hidden, a section leaves a button to show it again; hidden it stays after a restart.
            d.execute_script("document.querySelector('.panel-part[data-section=\"structure\"] .panel-hide').click();")
            s.wait_for(lambda: "structure" in s.invoke("get_right_panel_prefs")["hidden_sections"])
            self.assertFalse(d.find_element(By.ID, "structure").is_displayed())
        with tovel_session(BINARY, home=self.home) as s:
            d = s.driver
            s.wait_for(lambda: s.text("#note-path") == "Short.md")
            self.assertFalse(d.find_element(By.ID, "structure").is_displayed(), "the hidden section came back")
            d.find_element(By.CSS_SELECTOR, '.panel-show[data-section="structure"]').click()
            s.wait_for(lambda: "structure" not in s.invoke("get_right_panel_prefs")["hidden_sections"])
            self.assertTrue(d.find_element(By.ID, "structure").is_displayed())
            self.assertFalse(d.find_elements(By.CSS_SELECTOR, ".panel-show"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
