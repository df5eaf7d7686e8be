"""End to end: the real window answers through its command bridge while WebDriver drives it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
VERSION = os.environ["TOVEL_VERSION"]


class WindowTest(unittest.TestCase):
    def test_the_page_shows_the_version_the_core_answers(self):
        with tovel_session(BINARY) as s:
            s.wait_for(lambda: s.text("#version") not in ("", "…"), message="the version never showed")
            self.assertEqual(s.text("#version"), VERSION)
            self.assertEqual(s.driver.title, "Tovel")
            self.assertTrue(s.driver.current_url.startswith("tovel://localhost/"), s.driver.current_url)

    def test_a_command_error_reaches_the_page_as_the_core_worded_it(self):
        with tovel_session(BINARY) as s:
            s.wait_for(lambda: s.text("#version") == VERSION)
            with self.assertRaises(RuntimeError) as caught:
                s.invoke("activate_vault", {"id": "0123456789abcdef"})
            self.assertIn("unknown vault: 0123456789abcdef", str(caught.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
