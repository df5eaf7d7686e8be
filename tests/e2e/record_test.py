"""End to end: the record button records from the test's own sound device into a voice file and
today's journal note, a cancelled recording leaves nothing, a missing microphone is reported in the
core's words, and the voice section of the settings writes config.toml and lists the models."""
import datetime
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]


def speech(folder):
    """Words spoken by espeak-ng, as raw 48 kHz 16-bit mono samples."""
    wav, raw = os.path.join(folder, "speech.wav"), os.path.join(folder, "speech.raw")
    subprocess.run(["espeak-ng", "-w", wav, "a short voice note for the test"], check=True)
    subprocess.run(["sox", wav, "-t", "raw", "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer", raw],
                   check=True)
    with open(raw, "rb") as f:
        return f.read()


def alsa_config(folder, text):
    path = os.path.join(folder, "asound.conf")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return {"ALSA_CONFIG_PATH": path}


class FifoMicrophone:
    """A "default" capture device that reads a FIFO this test feeds: the given samples, then quiet,
    at about the pace of a real microphone until the test ends it. The test holds both ends, so the
    program's open never waits for a writer and its reads never wait for long."""

    def __init__(self, folder, words=b""):
        self.path = os.path.join(folder, "mic.fifo")
        os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        self.pending = words
        self.done = threading.Event()
        self.env = alsa_config(folder, 'pcm.null { type null }\n'
                                       f'pcm.default {{ type file slave.pcm "null" file "/dev/null" '
                                       f'infile "{self.path}" format "raw" }}\n')
        self.thread = threading.Thread(target=self.feed, daemon=True)
        self.thread.start()

    def feed(self):
        # 100 ms of samples every 100 ms: the level the window shows changes at the pace of speech.
        while not self.done.is_set():
            chunk, self.pending = (self.pending[:9600] or bytes(9600)), self.pending[9600:]
            while chunk and not self.done.is_set():
                try:
                    chunk = chunk[os.write(self.fd, chunk):]
                except BlockingIOError:
                    self.done.wait(0.02)
            self.done.wait(0.1)

    def close(self):
        self.done.set()
        self.thread.join()
        os.close(self.fd)


def open_vault(s, files=None):
    vault = s.open_new_vault(files)
    s.wait_for(lambda: s.driver.find_element(By.ID, "record").is_displayed(), message="the record button never showed")
    return vault


class RecordTest(unittest.TestCase):
    def test_a_recording_lands_in_assets_and_in_todays_journal_note(self):
        with tempfile.TemporaryDirectory() as tmp:
            words = speech(tmp)
            mic = FifoMicrophone(tmp, words + bytes(96000))  # the words, then a second of quiet
            try:
                with tovel_session(BINARY, env=mic.env) as s:
                    d = s.driver
                    vault = open_vault(s)
                    # No model is on disk: the question it would ask is the transcript test's.
                    s.invoke("set_voice_config", {"config": {"transcribe_on_record": False}})
                    record = d.find_element(By.ID, "record")
                    record.click()
                    s.wait_for(lambda: record.text == "Stop", message="the recording never started")
                    levels = set()

                    def two_seconds_in():
                        level = d.find_element(By.ID, "record-level").get_attribute("aria-valuenow")
                        if level:
                            levels.add(int(level))
                        return s.text("#record-time") >= "0:02"
                    s.wait_for(two_seconds_in, message="the time never reached two seconds")
                    self.assertTrue(any(v > 0 for v in levels), f"no input level was shown: {levels}")
                    record.click()
                    s.wait_for(lambda: record.text == "Record", message="the recording never stopped")
                    self.assertEqual(s.text("#notice"), "")

                    assets = os.listdir(os.path.join(vault, "assets"))
                    voices = [n for n in assets if n.startswith("voice-") and n.endswith(".ogg")]
                    self.assertEqual(len(voices), 1, assets)
                    self.assertFalse([n for n in assets if n.startswith(".tovel-")], assets)
                    with open(os.path.join(vault, "assets", voices[0]), "rb") as f:
                        self.assertEqual(f.read(4), b"OggS")
                    # The journal day is the device's; the test's clock and zone are the program's.
                    days = {datetime.date.today().isoformat(),
                            datetime.datetime.now(datetime.timezone.utc).date().isoformat()}
                    notes = [os.path.join(root, n) for root, _, names in os.walk(vault) for n in names
                             if n.endswith(".md")]
                    journal = [p for p in notes if any(day in os.path.basename(p) for day in days)]
                    self.assertEqual(len(journal), 1, notes)
                    with open(journal[0], encoding="utf-8") as f:
                        # The embed is a block of its own at the end of the note.
                        self.assertEqual(f.read().rstrip("\n").splitlines()[-1], f"- ![[assets/{voices[0]}]]")
            finally:
                mic.close()

    def test_a_cancelled_recording_leaves_the_open_note_and_assets_as_they_were(self):
        with tempfile.TemporaryDirectory() as tmp:
            mic = FifoMicrophone(tmp)
            try:
                with tovel_session(BINARY, env=mic.env) as s:
                    d = s.driver
                    vault = open_vault(s, {"Memo.md": "first line\n"})
                    memo = os.path.join(vault, "Memo.md")
                    s.wait_for(lambda: "Memo" in s.text("#tree"))
                    s.open_note("Memo.md")
                    s.invoke("set_voice_config", {"config": {"recording_line": "below"}})
                    record = d.find_element(By.ID, "record")
                    record.click()
                    s.wait_for(lambda: record.text == "Stop", message="the recording never started")
                    def memo_text():
                        with open(memo, encoding="utf-8") as f:
                            return f.read()
                    # The embed goes on its own line below the caret's line, and is saved with the note.
                    s.wait_for(lambda: re.fullmatch(r"first line\n!\[\[assets/voice-[0-9-]+\.ogg\]\]\n", memo_text()),
                               message="the embed was not put at the caret")
                    d.find_element(By.ID, "record-cancel").click()
                    s.wait_for(lambda: record.text == "Record", message="the recording was not cancelled")
                    s.wait_for(lambda: memo_text() == "first line\n", message=f"the note holds {memo_text()!r}")
                    self.assertEqual([n for n in os.listdir(os.path.join(vault, "assets")) if "voice-" in n], [])
                    self.assertEqual(s.text("#notice"), "")
            finally:
                mic.close()

    def test_the_embed_of_a_recording_in_progress_shows_its_state_then_its_length(self):
        with tempfile.TemporaryDirectory() as tmp:
            mic = FifoMicrophone(tmp, speech(tmp) + bytes(96000))
            try:
                with tovel_session(BINARY, env=mic.env) as s:
                    d = s.driver
                    open_vault(s, {"Memo.md": "first line\n"})
                    s.wait_for(lambda: "Memo" in s.text("#tree"))
                    s.open_note("Memo.md")
                    s.invoke("set_voice_config", {"config": {"recording_line": "below", "transcribe_on_record": False}})
                    record = d.find_element(By.ID, "record")
                    record.click()
                    s.wait_for(lambda: s.text(".audio-embed .audio-time") == "Recording…",
                               message="the embed does not show the recording")
                    # Long enough for a read of the unfinished file to have failed and shown.
                    s.wait_for(lambda: s.text("#record-time") >= "0:02", message="the time never reached two seconds")
                    self.assertEqual(s.text(".audio-embed .audio-error"), "")
                    self.assertEqual(d.find_elements(By.CSS_SELECTOR, ".transcript-error"), [])
                    self.assertFalse(d.find_element(By.CSS_SELECTOR, ".audio-embed .audio-play").is_enabled())
                    record.click()
                    # Once finished, the same embed plays the file and shows its length.
                    s.wait_for(lambda: re.fullmatch(r"0:00 / 0:0[2-9]", s.text(".audio-embed .audio-time")),
                               message="the embed never showed the finished recording's length")
                    self.assertEqual(s.text(".audio-embed .audio-error"), "")
                    self.assertTrue(d.find_element(By.CSS_SELECTOR, ".audio-embed .audio-play").is_enabled())
                    self.assertEqual(s.text("#notice"), "")
            finally:
                mic.close()

    def test_without_a_microphone_the_core_says_so_and_nothing_is_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            with tovel_session(BINARY, env=alsa_config(tmp, "pcm.null { type null }\n")) as s:
                vault = open_vault(s)
                s.driver.find_element(By.ID, "record").click()
                s.wait_for(lambda: "no microphone is available" in s.text("#notice"), message="no error was shown")
                self.assertEqual(s.driver.find_element(By.ID, "record").text, "Record")
                self.assertFalse(os.path.exists(os.path.join(vault, "assets")))

    def test_the_voice_settings_reach_config_toml_and_list_the_speech_models(self):
        with tovel_session(BINARY) as s:
            d = s.driver
            open_vault(s)
            d.find_element(By.ID, "open-settings").click()
            s.wait_for(lambda: d.find_element(By.ID, "voice-recording-line").is_displayed())
            # The view shows what the core answers, and a change is written by the core.
            line = Select(d.find_element(By.ID, "voice-recording-line"))
            self.assertEqual(line.first_selected_option.get_attribute("value"),
                             s.invoke("get_voice_config")["recording_line"])
            other = "below" if line.first_selected_option.get_attribute("value") == "above" else "above"
            line.select_by_value(other)
            s.wait_for(lambda: os.path.isfile(s.config) and re.search(r'recording_line\s*=\s*"' + other + '"', read(s.config)),
                       message="the recording line never reached config.toml")
            # The view is redrawn after each write: read and click the box in one step.
            wanted = d.execute_script("const box = document.getElementById('voice-transcribe');"
                                      "const wanted = !box.checked; box.click(); return wanted;")
            s.wait_for(lambda: s.invoke("get_voice_config")["transcribe_on_record"] == wanted,
                       message="the transcription switch was not saved")
            # The other settings survive a change of one.
            self.assertEqual(s.invoke("get_voice_config")["recording_line"], other)
            # One row per speech model, in the core's order, each with its state.
            models = s.invoke("voice_models_state")["models"]
            self.assertTrue(models)
            shown = d.execute_script(
                "return [...document.querySelectorAll('#voice-settings tr[data-model]')].map((r) => ["
                "r.dataset.model, r.querySelector('.voice-model-state').textContent,"
                "!!r.querySelector('.voice-model-download')]);")
            self.assertEqual([row[0] for row in shown], [m["id"] for m in models])
            for (_, state, download), model in zip(shown, models):
                missing = model["readiness"]["kind"] == "missing"
                self.assertEqual(download, missing, model)
                self.assertEqual(state.startswith("Not downloaded"), missing, (state, model))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


if __name__ == "__main__":
    unittest.main(verbosity=2)
