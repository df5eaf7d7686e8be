"""End to end: an image another program put on the X clipboard, pasted with Ctrl+V, is stored under
assets/ by the core and embedded in the note, on disk; a drop announced to the page inserts its links
and reports what the core refuses. (WebDriver cannot make the window system drop files, so the drop
test hands the page the core's announcement itself.)"""
import os
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def png(width, height):
    """An opaque red RGBA PNG of the given size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\xff\x00\x00\xff" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class AttachTest(unittest.TestCase):
    def test_an_image_on_the_system_clipboard_is_pasted_into_assets_and_the_note(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            with open(os.path.join(vault, "Trip.md"), "w", encoding="utf-8") as f:
                f.write("Day one")
            image = os.path.join(s.home, "shot.png")
            with open(image, "wb") as f:
                f.write(png(7, 5))
            s.open_folder_as_vault(vault)
            s.wait_for(lambda: "Trip" in s.text("#tree"))
            s.open_note("Trip.md")
            d.find_element(By.CSS_SELECTOR, "#editor .cm-content").click()
            d.execute_script("const v = document.querySelector('#editor .cm-content');"
                             "const s = getSelection(); s.selectAllChildren(v); s.collapseToEnd();")

            # xclip owns the clipboard while it runs (-quiet keeps it in the foreground).
            owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", image],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                s.wait_for(lambda: "image/png" in subprocess.run(
                    ["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"],
                    capture_output=True, text=True).stdout, message="xclip never took the clipboard")
                ActionChains(d).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL).perform()

                assets = os.path.join(vault, "assets")

                # The core writes a hidden temporary file first and renames it: only the named asset counts.
                def stored_names():
                    return [n for n in os.listdir(assets) if not n.startswith(".")] if os.path.isdir(assets) else []
                s.wait_for(lambda: len(stored_names()) == 1, message="no asset was stored")
            finally:
                owner.kill()
                owner.wait()
            (name,) = stored_names()
            self.assertTrue(name.startswith("Trip"), name)
            with open(os.path.join(assets, name), "rb") as f:
                stored = f.read()
            # The stored file is an image of the clipboard's size, whatever form the core chose.
            self.assertEqual(stored[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", stored[16:24]), (7, 5))

            def note():
                with open(os.path.join(vault, "Trip.md"), encoding="utf-8") as f:
                    return f.read()
            s.wait_for(lambda: note() == f"Day one\n![[assets/{name}]]", message="the embed was not saved")


    def test_a_drop_inserts_its_links_and_reports_the_refused_file_in_the_core_words(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(vault)
            with open(os.path.join(vault, "Trip.md"), "w", encoding="utf-8") as f:
                f.write("Day one")
            s.open_folder_as_vault(vault)
            s.wait_for(lambda: "Trip" in s.text("#tree"))
            s.open_note("Trip.md")
            d.find_element(By.CSS_SELECTOR, "#editor .cm-content").click()
            d.execute_script("const v = document.querySelector('#editor .cm-content');"
                             "const s = getSelection(); s.selectAllChildren(v); s.collapseToEnd();")
            # A drop the core never recorded: its image entry is refused, its link still goes in.
            d.execute_script("window.__TOVEL_EVENTS__.dispatch('editor-file-drop', {token: '0'.repeat(32), x: null,"
                             " y: null, files: [{kind: 'image', mime: 'image/png', size: 10},"
                             " {kind: 'link', url: 'https://example.org/a%20b'}]});")

            def note():
                with open(os.path.join(vault, "Trip.md"), encoding="utf-8") as f:
                    return f.read()
            s.wait_for(lambda: note() == "Day one\nhttps://example.org/a%20b", message="the link was not saved")
            self.assertEqual(s.text("#notice .notice-text"),
                             "A dropped file could not be added: the dropped file is no longer available")
            self.assertFalse(os.path.exists(os.path.join(vault, "assets")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
