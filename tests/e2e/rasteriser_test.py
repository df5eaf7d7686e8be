"""End to end: under the test display's software GL the program has the page painted with the CPU,
and a choice already in the environment stands."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plain_program import Program  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
VARIABLE = "WEBKIT_SKIA_ENABLE_CPU_RENDERING"
CHOSEN = "the GL here is a software one; the page is painted with the CPU"


class RasteriserTest(unittest.TestCase):
    def page_environment(self, env):
        program = Program(BINARY, env)
        try:
            program.wait_for(lambda: program.answered("list_vaults"), "the page never asked for the vaults")
            [page] = program.page_processes()
            return Program.environment_of(page), program.count(CHOSEN)
        finally:
            program.close()

    def test_the_page_is_painted_with_the_cpu_on_a_software_gl_unless_the_environment_says(self):
        # The virtual frame buffer has no GPU: Mesa's software rasteriser is the only GL.
        env, logged = self.page_environment({VARIABLE: None})
        self.assertEqual(env.get(VARIABLE), "1")
        self.assertEqual(logged, 1)
        for given in ("0", "1"):
            with self.subTest(given=given):
                env, logged = self.page_environment({VARIABLE: given})
                self.assertEqual(env.get(VARIABLE), given)
                self.assertEqual(logged, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
