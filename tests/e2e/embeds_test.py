"""End to end: embeds under their line in the editor, block links copied with a minted anchor, and
the storage view deleting an unused asset while a used one stays."""
import os
import re
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def png(width, height):
    """A grey RGB picture of the given size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"\x80" * (3 * width) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class EmbedsTest(unittest.TestCase):
    def open_vault(self, s, vault):
        s.open_folder_as_vault(vault)
        s.wait_for(lambda: "Host" in s.text("#tree"))

    def test_embeds_show_inline_and_unused_assets_are_cleaned_up(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            wide = png(3000, 6)
            write(os.path.join(vault, "Recipes.md"), "Soups\n\nThe secret is basil ^basil1\n\nNot shown\n")
            write(os.path.join(vault, "Host.md"),
                  "Look:\n![[Recipes#^basil1]]\n\n![[Nowhere]]\n\n![[assets/wide.png]]\n")
            write(os.path.join(vault, "assets", "wide.png"), wide)
            write(os.path.join(vault, "assets", "stray.png"), png(4, 4))
            write(os.path.join(vault, "assets", "extra-a.png"), png(5, 5))
            write(os.path.join(vault, "assets", "extra-b.png"), png(6, 6))
            self.open_vault(s, vault)
            s.open_note("Host.md")

            # The embedded block's text is shown, without its anchor and without the rest of the note.
            s.wait_for(lambda: "The secret is basil" in s.text("#editor .note-embed"),
                       message="the embedded block was not shown")
            embeds = d.find_elements(By.CSS_SELECTOR, "#editor .note-embed")
            texts = [d.execute_script("return arguments[0].innerText;", e) for e in embeds]
            self.assertEqual(len(texts), 2, texts)
            self.assertNotIn("^basil1", texts[0])
            self.assertNotIn("Not shown", texts[0])
            s.wait_for(lambda: "does not exist" in d.execute_script("return arguments[0].innerText;", embeds[1]),
                       message="the missing note's reason was not shown")

            # The embedded note changed on disk: the embed follows.
            write(os.path.join(vault, "Recipes.md"), "Soups\n\nThe secret is thyme ^basil1\n")
            s.wait_for(lambda: "The secret is thyme" in s.text("#editor .note-embed"),
                       message="the embed did not follow its note")

            # The wide picture comes as the core's smaller copy, a data URL.
            s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, "#editor .image-embed img"),
                       message="no image was shown")
            src = d.find_element(By.CSS_SELECTOR, "#editor .image-embed img").get_attribute("src")
            self.assertTrue(src.startswith("data:image/"), src[:40])
            s.wait_for(lambda: d.execute_script(
                "const i = document.querySelector('#editor .image-embed img'); return i.complete && i.naturalWidth > 0;"),
                message="the image did not load")

            # The storage view lists only the unused asset; deleting it moves it to the trash.
            d.find_element(By.ID, "open-storage").click()
            s.wait_for(lambda: "assets/stray.png" in s.text("#storage-view"))
            self.assertNotIn("assets/wide.png", s.text("#storage-view"))
            d.find_element(By.CSS_SELECTOR, '#storage-view .storage-row[data-path="assets/stray.png"] .storage-delete').click()
            s.wait_for(lambda: not os.path.exists(os.path.join(vault, "assets", "stray.png")),
                       message="the unused asset is still on disk")
            s.wait_for(lambda: "assets/stray.png" not in s.text("#storage-view"))
            trash = os.path.join(s.home, "xdg-data", "Trash", "files")
            self.assertEqual(os.listdir(trash), ["stray.png"])
            with open(os.path.join(trash, "stray.png"), "rb") as f:
                self.assertEqual(f.read(), png(4, 4))

            # The rest of the unused assets at once; the used picture stays.
            s.wait_for(lambda: "Delete all 2" in s.text("#storage-clean-all"))
            d.find_element(By.ID, "storage-clean-all").click()
            s.wait_for(lambda: "Moved 2 files to the trash" in s.text("#storage-result"))
            self.assertEqual(sorted(os.listdir(os.path.join(vault, "assets"))), ["wide.png"])
            self.assertEqual(sorted(os.listdir(trash)), ["extra-a.png", "extra-b.png", "stray.png"])
            with open(os.path.join(vault, "assets", "wide.png"), "rb") as f:
                self.assertEqual(f.read(), wide)
            self.assertIn("Every file in assets/ is used", s.text("#storage-view"))

    def test_copying_a_block_link_mints_its_anchor(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            write(os.path.join(vault, "Host.md"), "# Plan\n\n- buy milk\n- call Bob\n")
            self.open_vault(s, vault)
            s.open_note("Host.md")
            # The caret on "call Bob", then the copy key.
            d.find_element(By.CSS_SELECTOR, "#editor .cm-content").click()
            # The note ends with a newline: the end of the text, then one line up.
            ActionChains(d).key_down(Keys.CONTROL).send_keys(Keys.END).key_up(Keys.CONTROL) \
                .send_keys(Keys.UP).perform()
            ActionChains(d).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys("c") \
                .key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
            host = os.path.join(vault, "Host.md")
            s.wait_for(lambda: re.search(r"- call Bob \^[a-z0-9]+\n", read(host)), message="no anchor was written")
            anchor = re.search(r"- call Bob \^([a-z0-9]+)\n", read(host)).group(1)
            self.assertEqual(read(host), f"# Plan\n\n- buy milk\n- call Bob ^{anchor}\n")
            s.wait_for(lambda: s.invoke("read_clipboard_text") == f"[[Host#^{anchor}]]",
                       message="the link is not on the clipboard")
            # The editor took the note back with its anchor.
            s.wait_for(lambda: f"^{anchor}" in s.text("#editor .cm-content"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
