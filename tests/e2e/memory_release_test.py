"""End to end: the window's web process module gives our page its memory release, and leaving a long
note asks for it. The function's answer counts the releases the web process ran, so neither check
can pass without the module loaded."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
RELEASE = ("return typeof window.__TOVEL_RELEASE_MEMORY__ === 'function' "
           "? window.__TOVEL_RELEASE_MEMORY__() : null;")
# A little over the page's bound for a long note (1 MiB of text).
LONG = "A line of the long note, one of many.\n" * 30000


class MemoryReleaseTest(unittest.TestCase):
    def test_the_release_is_on_our_page_and_leaving_a_long_note_asks_for_it(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            s.open_new_vault({"Short.md": "# Short\n", "Long.md": LONG})
            s.wait_for(lambda: d.execute_script("return !!document.querySelector('.tree-note[data-path=\"Long.md\"]');"),
                       message="the notes never showed")
            first = d.execute_script(RELEASE)
            self.assertIsInstance(first, int, "the page has no memory release")
            self.assertGreaterEqual(first, 1)
            s.open_note("Long.md")
            self.assertGreater(d.execute_script("return document.querySelector('.cm-content').textContent.length;"), 0)
            s.open_note("Short.md")
            # Each call of ours is one release too: what is over them is the page's.
            calls = 0
            deadline = time.monotonic() + 30
            while True:
                calls += 1
                page_releases = d.execute_script(RELEASE) - first - calls
                if page_releases >= 1 or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            self.assertEqual(page_releases, 1, "leaving the long note asked for no release (or more than one so soon)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
