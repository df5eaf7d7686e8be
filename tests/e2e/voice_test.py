"""End to end: a recording embedded in a note plays in place, and its place is kept when it pauses."""
import math
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def write_recording(path, seconds):
    """A tone of `seconds`, encoded as Ogg Opus by opusenc."""
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "tone.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i * 2 * math.pi * 440 / 48000)))
                                   for i in range(48000 * seconds)))
        subprocess.run(["opusenc", "--quiet", wav, path], check=True)


class VoiceTest(unittest.TestCase):
    def test_an_embedded_recording_shows_its_length_and_keeps_its_place(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            vault = os.path.join(s.home, "Notes")
            os.makedirs(os.path.join(vault, "assets"))
            write_recording(os.path.join(vault, "assets", "voice-20260301-091500.ogg"), 5)
            with open(os.path.join(vault, "Day.md"), "w", encoding="utf-8") as f:
                f.write("Morning\n![[assets/voice-20260301-091500.ogg]]\n")
            s.open_folder_as_vault(vault)
            s.wait_for(lambda: "Day" in s.text("#tree"))
            s.open_note("Day.md")
            s.wait_for(lambda: s.text("#editor .audio-time") == "0:00 / 0:05", message="the length was not shown")

            d.find_element(By.CSS_SELECTOR, "#editor .audio-play").click()
            s.wait_for(lambda: d.find_element(By.CSS_SELECTOR, "#editor .audio-play").get_attribute("aria-label")
                       .startswith("Pause") or s.text("#editor .audio-error"))
            self.assertEqual(s.text("#editor .audio-error"), "")
            # The play position moves on, then the pause keeps it for the next time.
            s.wait_for(lambda: s.text("#editor .audio-time") not in ("0:00 / 0:05", ""), timeout=10,
                       message="the position never moved")
            d.find_element(By.CSS_SELECTOR, "#editor .audio-play").click()
            s.wait_for(lambda: (s.invoke("voice_position_get", {"vaultId": s.invoke("list_vaults")[0]["id"],
                                                                 "relPath": "assets/voice-20260301-091500.ogg"})
                                or 0) > 0, message="the place was not kept")
            # Nothing about playing writes into the note.
            time.sleep(0.5)
            with open(os.path.join(vault, "Day.md"), encoding="utf-8") as f:
                self.assertEqual(f.read(), "Morning\n![[assets/voice-20260301-091500.ogg]]\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
