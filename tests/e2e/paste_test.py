"""End to end: an image pasted into a note is stored under assets/ and embedded on its own line."""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

# A 1×1 PNG.
PIXEL = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")

# The page's paste handler gets the same event a paste from the clipboard gives.
PASTE = """
const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
const data = new DataTransfer();
data.items.add(new File([bytes], 'shot.png', { type: 'image/png' }));
const content = document.querySelector('#editor .cm-content');
content.focus();
content.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
"""


def open_trip(s):
    """A vault holding Trip.md ("Day one"), open with the caret at its end; answers the vault."""
    vault = s.open_new_vault({"Trip.md": "Day one"})
    s.wait_for(lambda: "Trip" in s.text("#tree"))
    s.open_note("Trip.md")
    s.driver.find_element(By.CSS_SELECTOR, "#editor .cm-content").click()
    s.driver.execute_script("const v = document.querySelector('#editor .cm-content');"
                            "const s = getSelection(); s.selectAllChildren(v); s.collapseToEnd();")
    return vault


class PasteTest(unittest.TestCase):
    def test_a_pasted_image_lands_in_assets_and_its_embed_in_the_note(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = open_trip(s)
            d.execute_script(PASTE, base64.b64encode(PIXEL).decode())

            assets = os.path.join(vault, "assets")
            # The core writes a hidden temporary file first and renames it: only the named asset counts.
            def stored():
                return [n for n in os.listdir(assets) if not n.startswith(".")] if os.path.isdir(assets) else []
            s.wait_for(lambda: len(stored()) == 1, message="no asset was stored")
            (name,) = stored()
            self.assertTrue(name.startswith("Trip"), name)
            with open(os.path.join(assets, name), "rb") as f:
                self.assertEqual(f.read()[:8], PIXEL[:8])

            def note():
                with open(os.path.join(vault, "Trip.md"), encoding="utf-8") as f:
                    return f.read()
            s.wait_for(lambda: note() == f"Day one\n![[assets/{name}]]", message="the embed was not saved")

    def test_with_naming_on_a_paste_asks_for_the_name_starting_from_the_cores_default(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = open_trip(s)
            s.invoke("set_images_config", {"config": {"paste_optimize": False, "strip_metadata": True,
                                                      "rename_on_paste": True}})
            assets = os.path.join(vault, "assets")

            def stored():
                return [n for n in os.listdir(assets) if not n.startswith(".")] if os.path.isdir(assets) else []

            def asked():
                found = d.find_elements(By.ID, "paste-name-input")
                return found[0] if found and found[0].is_displayed() else None

            # Cancelled: nothing is stored and the note keeps its text.
            d.execute_script(PASTE, base64.b64encode(PIXEL).decode())
            field = s.wait_for(asked, message="no name was asked for")
            self.assertRegex(field.get_attribute("value"), r"^pasted-\d{8}-\d{6}$")
            d.find_element(By.ID, "paste-name-cancel").click()
            s.wait_for(lambda: not d.find_elements(By.ID, "paste-name"), message="the name dialog stayed")
            self.assertEqual(stored(), [])
            self.assertNotIn("![[", s.text("#editor .cm-content"))

            # Named: the picture is stored under the typed name and embedded.
            d.execute_script(PASTE, base64.b64encode(PIXEL).decode())
            field = s.wait_for(asked, message="no name was asked for the second paste")
            field.clear()
            field.send_keys("harbour-map")
            d.find_element(By.ID, "paste-name-save").click()
            s.wait_for(lambda: stored() == ["harbour-map.png"], message=f"stored as {stored()}")
            s.wait_for(lambda: "![[assets/harbour-map.png]]" in s.text("#editor .cm-content"),
                       message="the embed was not inserted")


if __name__ == "__main__":
    unittest.main(verbosity=2)
