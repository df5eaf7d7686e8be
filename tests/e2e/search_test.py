"""End to end: the search box finds pages and marked text, the quick switcher finds titles; both open notes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


class SearchTest(unittest.TestCase):
    def test_typing_finds_pages_and_marked_text_and_a_click_opens_the_note(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed(), message="no vault picker")
            d.find_element(By.ID, "vault-path").send_keys(vault)
            d.find_element(By.ID, "vault-create").click()
            s.wait_for(lambda: "Welcome" in s.text("#tree"), message="the welcome note never showed")
            os.makedirs(os.path.join(vault, "Projects"))
            with open(os.path.join(vault, "Projects", "Inbox.md"), "w", encoding="utf-8") as f:
                f.write("- the quick fox\n")
            s.invoke("rescan_vault", {"vaultId": s.invoke("get_workspace_session")["active_vault_id"]})

            box = d.find_element(By.ID, "search")
            box.send_keys("quick")
            s.wait_for(lambda: [m.text for m in d.find_elements(By.CSS_SELECTOR, "#search-results mark")] == ["quick"],
                       message="the marked word never showed")
            self.assertEqual(s.text("#search-results .search-snippet"), "the quick fox")

            box.send_keys(Keys.CONTROL, "a")
            box.send_keys("INBOX")
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#search-results .search-page"),
                       message="the page never showed")
            self.assertIn("Projects/Inbox.md", s.text("#search-results .search-page"))
            d.find_element(By.CSS_SELECTOR, "#search-results .search-page").click()
            s.wait_for(lambda: s.text("#note-path") == "Projects/Inbox.md", message="the note did not open")

            box.send_keys(Keys.ESCAPE)
            self.assertEqual(box.get_attribute("value"), "")
            self.assertFalse(d.find_element(By.ID, "search-results").is_displayed())

            # The quick switcher: the best title first, Enter opens it.
            box.send_keys(Keys.CONTROL, "o")
            field = d.find_element(By.ID, "switcher-input")
            s.wait_for(lambda: field.is_displayed(), message="the switcher did not open")
            field.send_keys("welc")
            s.wait_for(lambda: s.text("#switcher-list li.chosen").startswith("Welcome"),
                       message="the switcher never offered the page")
            field.send_keys(Keys.ENTER)
            s.wait_for(lambda: s.text("#note-path") == "Welcome.md", message="the switcher did not open the note")
            self.assertFalse(d.find_element(By.ID, "switcher").is_displayed())

    def test_the_first_search_of_a_large_vault_says_how_far_the_index_is_then_answers(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            for i in range(600):
                folder = os.path.join(vault, f"f{i // 50:02d}")
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, f"note {i:03d}.md"), "w", encoding="utf-8") as f:
                    f.write(f"# Note {i}\n\n- the word w{i}x\n")
            s.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed(), message="no vault picker")
            # Every "Indexing…" line the list shows, as it shows it.
            d.execute_script("""window.__lines = [];
              new MutationObserver(() => {
                const line = document.querySelector('#search-results .search-indexing');
                if (line) window.__lines.push(line.textContent);
              }).observe(document.getElementById('search-results'), {childList: true, subtree: true});""")
            s.open_folder_as_vault(vault)
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#tree .tree-row"), message="the tree never showed")
            box = d.find_element(By.ID, "search")
            box.send_keys("w417x")
            s.wait_for(lambda: [m.text for m in d.find_elements(By.CSS_SELECTOR, "#search-results mark")] == ["w417x"],
                       message="the search never answered")
            self.assertFalse(d.find_elements(By.CSS_SELECTOR, "#search-results .search-indexing"))
            lines = d.execute_script("return window.__lines;")
            self.assertTrue(lines, "the list never said the index was being built")
            self.assertTrue(lines[0].startswith("Indexing… 0 of 600 notes"), lines[0])
            walked = [int(line.split()[1]) for line in lines]
            self.assertEqual(walked, sorted(walked))
            self.assertEqual(walked[-1], 600)
            # Once built, a search answers without the line.
            d.execute_script("window.__lines = [];")
            box.send_keys(Keys.CONTROL, "a")
            box.send_keys("w12x")
            s.wait_for(lambda: [m.text for m in d.find_elements(By.CSS_SELECTOR, "#search-results mark")] == ["w12x"],
                       message="the second search never answered")
            self.assertEqual(d.execute_script("return window.__lines;"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
