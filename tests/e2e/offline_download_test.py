"""End to end: a speech model download with no network (the only way out is a loopback address that
refuses) says so in one sentence, the same in the voice settings and in the activity feed; the
transcript panel's wording of it is checked in transcript_test."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402
from transcript_test import CLOSED, proxied  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
OFFLINE = "no network connection to the download server"


class OfflineDownloadTest(unittest.TestCase):
    def test_an_offline_model_download_says_so_in_settings_and_activity(self):
        with tempfile.TemporaryDirectory() as tmp:
            models = os.path.join(tmp, "models")
            os.makedirs(models)
            with tovel_session(BINARY, env=proxied({"TOVEL_MODELS": models}, CLOSED)) as s:
                d = s.driver
                s.open_new_vault({"a.md": "a\n"})
                s.wait_for(lambda: d.find_elements(By.CSS_SELECTOR, '.tree-note[data-path="a.md"]'),
                           message="the vault never opened")
                row = '#voice-settings tr[data-model="tiny"]'

                def open_settings():
                    d.find_element(By.ID, "open-settings").click()
                    s.wait_for(lambda: d.find_element(By.CSS_SELECTOR, row).is_displayed(),
                               message="the voice settings never listed the model")

                open_settings()
                s.wait_for(lambda: s.text(f"{row} .voice-model-state").startswith("Not downloaded"),
                           message="the model row never said it is not downloaded")
                d.execute_script("document.querySelector(arguments[0]).click();", f"{row} .voice-model-download")
                s.wait_for(lambda: next(m for m in s.invoke("voice_models_state")["models"]
                                        if m["id"] == "tiny")["readiness"]["kind"] == "failed",
                           message="the download never failed")
                reason = next(m for m in s.invoke("voice_models_state")["models"] if m["id"] == "tiny")["readiness"]
                self.assertEqual(reason["reason_spec"]["kind"], "download_unreachable", reason)
                d.find_element(By.ID, "open-activity").click()
                s.wait_for(lambda: OFFLINE in s.text("#activity-list"),
                           message="the activity feed never said there is no network")
                failed = d.execute_script(
                    "return [...document.querySelectorAll('#activity-list .activity-failed')].map((r) => ["
                    "r.querySelector('.activity-title').textContent, r.querySelector('.activity-state').textContent]);")
                self.assertEqual(failed, [["Downloading the speech model tiny", OFFLINE]])
                # The settings say it in the same words, when shown again.
                open_settings()
                s.wait_for(lambda: s.text(f"{row} .voice-model-state") == f"Download failed: {OFFLINE}",
                           message="the settings never said there is no network")
                self.assertNotIn("interrupted", s.text("body"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
