"""End to end: the window's page process ending under it (a crash) loads the page again, and a page
that keeps ending is given up with a dialog instead of a reload loop.

WebDriver drops its session when the page's process ends, so this test starts the program itself and
reads what happened from its debug log."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plain_program import Program  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
RELOADING = "the window's page ended; loading it again"
GIVING_UP = "the window's page keeps ending; not loading it again"


def answered_after_reload(program, reloads, command):
    """Whether `command` was answered after the `reloads`-th reload line."""
    seen = 0
    for line in program.log():
        if RELOADING in line:
            seen += 1
        elif seen >= reloads and "answered a call" in line and f"command={command}" in line:
            return True
    return False


class PageCrashTest(unittest.TestCase):
    def test_a_crashed_page_loads_again_and_a_page_that_keeps_crashing_is_given_up(self):
        program = Program(BINARY)
        try:
            program.wait_for(lambda: program.answered("list_vaults"), "the page never asked for the vaults")
            for crash in range(1, 4):
                [page] = program.page_processes()
                os.kill(page, signal.SIGKILL)
                program.wait_for(lambda: program.count(RELOADING) == crash, f"crash {crash} was not noticed")
                # The page is back when it boots again: a new page process asks the core for its vaults.
                program.wait_for(lambda: answered_after_reload(program, crash, "list_vaults"),
                                 f"the page did not come back after crash {crash}")
                self.assertNotIn(page, program.page_processes())
            # A fourth end within the minute: no reload, the program stays up with its dialog.
            [page] = program.page_processes()
            os.kill(page, signal.SIGKILL)
            program.wait_for(lambda: program.count(GIVING_UP) == 1, "the fourth crash was not given up")
            time.sleep(2)
            self.assertEqual(program.count(RELOADING), 3)
            self.assertEqual(program.page_processes(), [])
            self.assertIsNone(program.process.poll(), "the program ended without its dialog being answered")
        finally:
            program.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
