"""End to end: the graph lays the vault's notes out by a force layout and can be zoomed (wheel and
buttons), panned by a drag and fitted again; a click on a drawn note opens it."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]

NOTES = {"Alpha.md": "See [[Beta]].\n", "Beta.md": "Back to [[Alpha]] and on to [[Gamma]].\n",
         "Gamma.md": "end\n", "Lone.md": "no links\n"}


def zoom_state(s):
    """The canvas's zoom as (scale, x, y), or None before it is drawn."""
    z = s.driver.execute_script("return document.getElementById('graph-canvas').dataset.zoom || '';")
    return tuple(float(v) for v in z.split()) if z else None


# The centre of a drawn dot, in CSS pixels from the canvas's top left: the note colour's pixels
# nearest the first one found.
FIND_DOT = """
const c = document.getElementById('graph-canvas');
const want = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
const probe = document.createElement('canvas').getContext('2d');
probe.fillStyle = want; probe.fillRect(0, 0, 1, 1);
const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let first = null, sx = 0, sy = 0, n = 0;
for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
  const i = (y * c.width + x) * 4;
  if (px[i] !== r || px[i + 1] !== g || px[i + 2] !== b || px[i + 3] !== 255) continue;
  if (!first) first = [x, y];
  if (Math.hypot(x - first[0], y - first[1]) > 12) continue;
  sx += x; sy += y; n++;
}
if (!n) return null;
const scale = c.getBoundingClientRect().width / c.width;
return [sx / n * scale, sy / n * scale];
"""


class GraphTest(unittest.TestCase):
    def test_the_graph_zooms_pans_fits_and_opens_a_drawn_note(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            s.open_new_vault(NOTES)
            s.wait_for(lambda: "Lone" in s.text("#tree"))
            d.find_element(By.ID, "open-graph").click()
            s.wait_for(lambda: s.text("#graph-status").startswith("4 nodes, 2 links") and zoom_state(s),
                       message=s.text("#graph-status"))
            fitted = zoom_state(s)
            canvas = d.find_element(By.ID, "graph-canvas")

            # The buttons zoom by a step about the middle.
            d.find_element(By.ID, "graph-zoom-in").click()
            s.wait_for(lambda: abs(zoom_state(s)[0] - fitted[0] * 1.4) < 0.01, message=str(zoom_state(s)))
            d.find_element(By.ID, "graph-zoom-out").click()
            s.wait_for(lambda: abs(zoom_state(s)[0] - fitted[0]) < 0.01, message=str(zoom_state(s)))

            # The wheel zooms in about the pointer.
            d.execute_script("""
                const c = document.getElementById('graph-canvas'); const r = c.getBoundingClientRect();
                c.dispatchEvent(new WheelEvent('wheel', {deltaY: -300, clientX: r.left + 40, clientY: r.top + 40,
                  bubbles: true, cancelable: true}));""")
            s.wait_for(lambda: zoom_state(s)[0] > fitted[0] * 1.2, message=str(zoom_state(s)))

            # A drag pans by as much as the pointer moved.
            before = zoom_state(s)
            ActionChains(d).move_to_element(canvas).click_and_hold().move_by_offset(60, 30) \
                .move_by_offset(40, 20).release().perform()
            s.wait_for(lambda: abs(zoom_state(s)[1] - before[1] - 100) < 2 and abs(zoom_state(s)[2] - before[2] - 50) < 2,
                       message=f"{before} → {zoom_state(s)}")
            self.assertEqual(s.text("#note-path"), "", "the drag opened a note")

            # Fit shows the whole graph again, as it first was.
            d.find_element(By.ID, "graph-fit").click()
            s.wait_for(lambda: zoom_state(s) == fitted, message=f"{fitted} ≠ {zoom_state(s)}")

            # A click on a drawn dot opens its note.
            dot = d.execute_script(FIND_DOT)
            self.assertIsNotNone(dot, "no note was drawn")
            width = canvas.size["width"]
            height = canvas.size["height"]
            ActionChains(d).move_to_element_with_offset(canvas, dot[0] - width / 2, dot[1] - height / 2).click().perform()
            s.wait_for(lambda: s.text("#note-path") in NOTES, message=f"the click at {dot} opened nothing")


if __name__ == "__main__":
    unittest.main(verbosity=2)
