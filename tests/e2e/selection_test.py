"""End to end: what is selected in a note is what a middle click pastes in another program, also
for a selection longer than the lines the editor has drawn."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

# Far more lines than fit in the window, so most of them are not drawn when all is selected.
LONG = "\n".join(f"line {i} of a long note" for i in range(3000))


def primary():
    out = subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True, timeout=5)
    return out.stdout.decode("utf-8", "replace")


class PrimarySelectionTest(unittest.TestCase):
    def test_selecting_all_of_a_long_note_offers_its_whole_text(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            s.open_new_vault({"Long.md": LONG})
            s.wait_for(lambda: "Long" in s.text("#tree"))
            s.open_note("Long.md")
            d.find_element(By.CSS_SELECTOR, "#editor .cm-content").click()
            ActionChains(d).key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).perform()
            s.wait_for(lambda: primary() == LONG,
                       message=f"the primary selection holds {len(primary())} of {len(LONG)} characters")


if __name__ == "__main__":
    unittest.main(verbosity=2)
