"""End to end: a recording made in the window gets a transcript panel under its embed. Without its
speech model the panel offers the model's download, and when that fails it shows the core's reason in
its words; a recording queued on stopping shows that it waits for its model and is cancelled from the
panel; once a transcript file lies beside the recording the panel shows it and offers its insertion,
and inserting puts it into the note file next to the embed.

The program's model catalogue only trusts the published model files (checked by size and digest),
and no test may fetch them: every download goes through the proxy variables to a local port that
refuses it or holds it unanswered. The finished transcript is therefore the WebVTT file the engine
would have written, laid beside the recording by the test."""
import os
import re
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from record_test import FifoMicrophone, open_vault, speech  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
CLOSED = "http://127.0.0.1:9"  # the discard port: nothing listens there

# The core's sentences for the reasons a failed model download leaves.
REASONS = {
    "download_unreachable": "no network connection to the download server",
    "model_not_downloaded": "the model is not downloaded yet",
}

SIDECAR = ("WEBVTT\n\nNOTE tovel-voice\nengine: whisper.cpp\nmodel: tiny\nlanguage: en\ncaptured-here: true\n\n"
           "00:00:00.000 --> 00:00:01.800 confidence:0.91 paragraph:start\nA short voice note\n\n"
           "00:00:01.800 --> 00:00:02.600 confidence:0.42\nfor the test.\n")
TRANSCRIPT = "A short voice note for the test."


def buttons(driver, panel):
    return driver.execute_script(
        f"return [...document.querySelectorAll('{panel} .transcript-actions button')].map(b => b.textContent)")


def shown(s, css):
    """The text at `css` for a failure message; the panel may be redrawn while it is read."""
    try:
        return s.text(css)
    except Exception as e:  # noqa: BLE001 - a message must not fail
        return f"<{type(e).__name__}>"


def model_readiness(s, model):
    return next(m["readiness"]["kind"] for m in s.invoke("voice_models_state")["models"] if m["id"] == model)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class HoldingProxy:
    """A proxy that takes connections and never answers: a model download through it stays at its
    start until the test ends it."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen()
        self.address = "http://127.0.0.1:%d" % self.server.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.hold, daemon=True)
        self.thread.start()

    def hold(self):
        while True:
            try:
                self.held.append(self.server.accept()[0])
            except OSError:
                return

    def close(self):
        self.server.close()
        for conn in self.held:
            conn.close()


def proxied(env, proxy):
    return {**env, "https_proxy": proxy, "HTTPS_PROXY": proxy, "http_proxy": proxy, "ALL_PROXY": proxy,
            # The driver itself is reached directly.
            "no_proxy": "localhost,127.0.0.1", "NO_PROXY": "localhost,127.0.0.1"}


def record_into_memo(s, transcribe_on_record):
    """Records a few spoken words into Memo.md from the window; answers the vault, the recording's
    path and the arguments of its transcript state."""
    d = s.driver
    vault = open_vault(s, {"Memo.md": "# Memo\n"})
    memo = os.path.join(vault, "Memo.md")
    s.wait_for(lambda: "Memo" in s.text("#tree"))
    s.open_note("Memo.md")
    s.invoke("set_voice_config", {"config": {"recording_line": "below", "model": "tiny",
                                             "transcribe_on_record": transcribe_on_record}})
    # The embed goes under the heading and is saved with the note.
    record = d.find_element(By.ID, "record")
    record.click()
    s.wait_for(lambda: record.text == "Stop", message="the recording never started")
    s.wait_for(lambda: s.text("#record-time") >= "0:02", message="the time never reached two seconds")
    record.click()
    try:
        s.wait_for(lambda: record.text == "Record", message="the recording never stopped")
    except Exception:
        # What the window and the core said when the stop did not show, for the person reading the failure.
        print("at the failed stop:", record.text, shown(s, "#record-time"), shown(s, "#notice"), s.invoke("voice_record_state"), s.read_log()[-3000:])
        raise
    s.wait_for(lambda: re.fullmatch(r"# Memo\n!\[\[assets/voice-[0-9-]+\.ogg\]\]\n", read(memo)),
               message=f"the embed was not saved: {read(memo)!r}")
    rel = re.search(r"!\[\[(assets/[^\]]+)\]\]", read(memo)).group(1)
    vaults = s.invoke("list_vaults")
    vault_id = (vaults if isinstance(vaults, list) else vaults["vaults"])[0]["id"]
    return vault, rel, {"vaultId": vault_id, "relPath": rel, "noteRelPath": "Memo.md"}


class TranscriptTest(unittest.TestCase):
    def test_a_recording_shows_its_transcript_state_and_inserts_its_transcript(self):
        with tempfile.TemporaryDirectory() as tmp:
            models = os.path.join(tmp, "models")
            os.makedirs(models)
            mic = FifoMicrophone(tmp, speech(tmp) + bytes(96000))
            try:
                with tovel_session(BINARY, env=proxied({**mic.env, "TOVEL_MODELS": models}, CLOSED)) as s:
                    d = s.driver
                    # Transcription is started from the panel, not on stopping.
                    vault, rel, where = record_into_memo(s, transcribe_on_record=False)
                    memo = os.path.join(vault, "Memo.md")
                    panel = f".transcript-panel[data-recording=\"{rel}\"]"

                    # The chosen model is not on disk: the panel offers its download, not a start.
                    s.wait_for(lambda: s.text(f"{panel} .transcript-status") == "Not transcribed.",
                               message=f"the panel shows {shown(s, panel)!r}")
                    state = s.invoke("voice_transcript_state", where)
                    self.assertEqual((state["phase"]["phase"], state["canTranscribe"], state["canInsert"]), ("none", True, False))
                    self.assertEqual(s.text(f"{panel} .transcript-gate"), "The speech model tiny is not downloaded yet (78 MB).")
                    self.assertEqual(buttons(d, panel), ["Download model"])

                    # The download fails (no server can be reached). The core now refuses to start
                    # for that reason; the panel says so in the core's words and offers the download
                    # again, and nothing to insert.
                    d.find_element(By.CSS_SELECTOR, f"{panel} .transcript-download").click()
                    state = s.wait_for(lambda: (lambda st: st if st["phase"]["phase"] != "none" else None)(
                        s.invoke("voice_transcript_state", where)), message="the failed download changed nothing")
                    self.assertEqual(state["phase"]["phase"], "unavailable", state)
                    reason = state["phase"]["reason_spec"]["kind"]
                    self.assertIn(reason, REASONS, state)
                    self.assertFalse(state["canTranscribe"] or state["canInsert"], state)
                    # The core's "voice://models" does not reach the page as things stand (its
                    # engine state's link to the window is cut at start-up), so the note is opened
                    # again for the panel to read the state afresh.
                    s.open_note("Memo.md")
                    wanted = f"Transcription is not available: {REASONS[reason]}."
                    s.wait_for(lambda: s.text(f"{panel} .transcript-status") == wanted,
                               message=f"the panel does not say {wanted!r}: {shown(s, panel)!r}")
                    self.assertEqual(s.text(f"{panel} .transcript-gate"),
                                     f"The speech model tiny could not be downloaded: {REASONS[reason]}.")
                    self.assertEqual(buttons(d, panel), ["Download again"])
                    self.assertEqual([n for n in os.listdir(models) if not n.endswith(".part")], [])

                    # The finished transcript beside the recording: the panel shows it and offers it.
                    with open(os.path.join(vault, rel[:-len(".ogg")] + ".vtt"), "w", encoding="utf-8") as f:
                        f.write(SIDECAR)
                    s.wait_for(lambda: s.text(f"{panel} .transcript-status") == "Transcript ready.",
                               message=f"the transcript was not shown: {shown(s, panel)!r}")
                    state = s.invoke("voice_transcript_state", where)
                    self.assertEqual(state["phase"]["phase"], "ready")
                    self.assertTrue(state["canInsert"])
                    self.assertEqual(s.text(f"{panel} .transcript-text"), TRANSCRIPT)
                    # The doubtful words are marked.
                    self.assertEqual(d.execute_script(
                        f"return [...document.querySelectorAll('{panel} .transcript-doubtful')].map(e => e.textContent.trim())"),
                        ["for the test."])

                    # Insert, by keyboard: with the caret on the recording's line the palette's "Transcript
                    # of the recording here" gives its panel the focus, Tab walks to Insert and Enter
                    # runs it. The note file then holds the transcript after the embed, as does the editor.
                    line = d.find_element(By.XPATH, "//div[contains(@class,'cm-line')][starts-with(normalize-space(.), '![[')]")
                    # Near the line's start, on its text (the offset counts from the element's centre).
                    ActionChains(d).move_to_element_with_offset(line, -line.size["width"] // 2 + 4, 0).click().perform()
                    ActionChains(d).key_down(Keys.CONTROL).send_keys("k").key_up(Keys.CONTROL).perform()
                    s.wait_for(lambda: d.find_element(By.ID, "switcher").is_displayed(), message="no palette")
                    ActionChains(d).send_keys("transcript here").perform()
                    s.wait_for(lambda: d.find_elements(
                        By.CSS_SELECTOR, "#switcher-list li.chosen .switcher-command[data-command='view.transcript']"),
                        message=f"the palette offers {s.text('#switcher-list')!r}")
                    ActionChains(d).send_keys(Keys.ENTER).perform()
                    in_panel = "return !!document.activeElement.closest(arguments[0]);"
                    s.wait_for(lambda: d.execute_script(in_panel, panel),
                               message=f"the panel did not take the focus: {s.text('#notice')!r}")
                    for _ in range(4):
                        if d.execute_script("return document.activeElement.classList.contains('transcript-insert');"):
                            break
                        ActionChains(d).send_keys(Keys.TAB).perform()
                    self.assertTrue(d.execute_script("return document.activeElement.classList.contains('transcript-insert');"),
                                    "Tab never reached Insert transcript")
                    ActionChains(d).send_keys(Keys.ENTER).perform()
                    s.wait_for(lambda: TRANSCRIPT in read(memo), message=f"the note holds {read(memo)!r}")
                    lines = [line for line in read(memo).splitlines() if line.strip()]
                    self.assertEqual(lines, ["# Memo", f"![[{rel}]]", TRANSCRIPT])
                    s.wait_for(lambda: TRANSCRIPT in s.text("#editor .cm-content"),
                               message="the editor did not take the note's new text")
                    s.wait_for(lambda: s.text(f"{panel} .transcript-status") == "The transcript is in the note.",
                               message=f"the panel shows {shown(s, panel)!r}")
                    self.assertEqual(d.find_elements(By.CSS_SELECTOR, f"{panel} .transcript-insert"), [])
                    self.assertEqual(s.invoke("voice_transcript_state", where)["phase"]["phase"], "done")
                    self.assertEqual(s.text("#notice"), "")
            finally:
                mic.close()


    def test_the_first_stop_asks_for_the_model_and_only_a_yes_queues_and_fetches_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            models = os.path.join(tmp, "models")
            os.makedirs(models)
            mic = FifoMicrophone(tmp, speech(tmp) + bytes(96000))
            proxy = HoldingProxy()
            try:
                with tovel_session(BINARY, env=proxied({**mic.env, "TOVEL_MODELS": models}, proxy.address)) as s:
                    d = s.driver
                    # The first stop asks before the model is fetched, naming it and its size; until
                    # the yes nothing is queued and nothing is fetched.
                    _, rel, where = record_into_memo(s, transcribe_on_record=True)
                    panel = f".transcript-panel[data-recording=\"{rel}\"]"
                    asks = ("Transcribe after recording needs the speech model tiny (78 MB), "
                            "which is not downloaded yet. Download it now?")
                    s.wait_for(lambda: s.text("#notice .notice-text") == asks,
                               message=f"no question was asked: {shown(s, '#notice')!r}")
                    self.assertEqual(model_readiness(s, "tiny"), "missing")
                    self.assertEqual(s.invoke("voice_transcript_state", where)["phase"]["phase"], "none")
                    # Yes: the model's download starts (and hangs) and the recording waits for it.
                    d.find_element(By.XPATH, "//*[@id='notice']//button[text()='Download']").click()
                    s.wait_for(lambda: model_readiness(s, "tiny") == "downloading", message="the yes started no download")
                    state = s.wait_for(lambda: (lambda st: st if st["phase"] == {"phase": "pending", "awaiting_model": True}
                                                else None)(s.invoke("voice_transcript_state", where)),
                                       message="the recording was not queued to wait for its model")
                    self.assertTrue(state["operationId"])
                    s.wait_for(lambda: s.text(f"{panel} .transcript-status") == "Queued: waiting for the speech model to download…",
                               message=f"the panel shows {shown(s, panel)!r}")
                    self.assertEqual(buttons(d, panel), ["Cancel"])

                    # Cancel: the core forgets the job; the panel shows the download still going and
                    # offers no start until the model is there.
                    d.find_element(By.CSS_SELECTOR, f"{panel} .transcript-cancel").click()
                    s.wait_for(lambda: s.invoke("voice_transcript_state", where)["phase"]["phase"] == "none",
                               message="the job was not cancelled")
                    s.wait_for(lambda: s.text(f"{panel} .transcript-status") == "Not transcribed.",
                               message=f"the panel shows {shown(s, panel)!r}")
                    self.assertEqual(s.text(f"{panel} .transcript-gate"), "Downloading the speech model tiny… 0%")
                    self.assertEqual(buttons(d, panel), [])
            finally:
                proxy.close()
                mic.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
