"""End to end: the sync account in the window against the loopback test relay, with the desktop
keyring of the test's own session bus. Each step checks the pane, the files and the relay's rows:
an account made in the window and its recovery kit, the address code, signing out and in, silent and
asked-for unlock, a second device retired, the password changed and reset with the kit, the relay
address refused, sync started over and the account deleted."""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from sync_harness import (BINARY, INVOKE, NEW_PASSWORD, PASSWORD, WRONG_SIGN_IN, Pane, RelayTestCase,  # noqa: E402
                          clear_saved_key, read, saved_key_present, write_sync_config)
from tovel_driver import program_environment, tovel_session  # noqa: E402


class SyncAccountTest(RelayTestCase):

    def session(self):
        return tovel_session(BINARY, home=self.home)

    def registered(self, s, email):
        """An account made in the window, its kit kept; answers the kit's words."""
        p = Pane(s)
        p.open()
        p.register(email)
        words = p.kit_words()
        p.keep_kit()
        p.wait_stage("signed-in")
        return p, words

    def sync_the_vault(self, s, email):
        """The open vault synced, its root on the relay wrapped under the kit too."""
        vault = s.invoke("list_vaults")[0]["id"]
        s.invoke("sync_enable_vault", {"vaultId": vault})
        account = self.relay.account(email)["id"]
        s.wait_for(lambda: any(r["account"] == account and r["kit_wrap"] for r in self.relay.rows("roots")),
                   timeout=120, message="the vault's root never reached the relay under the kit")

    def test_an_account_made_in_the_window_with_its_kit_saved_shown_and_replaced(self):
        email = "kit@example.com"
        dest = os.path.join(self.folder, "kept", "my kit.txt")
        os.makedirs(os.path.dirname(dest))
        with self.session() as s:
            p = Pane(s)
            p.open(by_palette=True)
            self.assertEqual(p.stage(), "none")
            # The relay address is the configured one, and the page checks the repeated password.
            self.assertEqual(p.el("register-relay").get_attribute("value"), self.relay.url)
            p.type("register-email", email)
            p.type("register-password", PASSWORD)
            p.type("register-password-again", PASSWORD + "x")
            p.type("register-device", "window device")
            p.click("register")
            p.wait_text("register-outcome", "The two passwords are not the same.")
            self.assertIsNone(self.relay.account(email))
            p.register(email)

            words = p.kit_words()
            self.assertTrue(all(re.fullmatch(r"[a-z]+", w) for w in words), words)
            # The documents folder is offered; a path typed over it is where the kit goes.
            self.assertTrue(p.el("kit-dest").get_attribute("value").endswith("tovel-recovery-kit.txt"))
            p.type("kit-dest", dest)
            p.click("kit-save")
            p.wait_text("kit-outcome", "Saved to")
            saved = read(dest)
            self.assertIn("tovel-recovery-kit v1", saved)
            for word in words:
                self.assertIn(word, saved)
            # Escape takes away neither a kit that waits to be saved nor the pane behind it (the
            # save button, disabled while it ran, left the focus on the page's body).
            ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
            self.assertTrue(p.shown("kit-dialog"))
            self.assertTrue(p.shown("sync-view"))
            p.keep_kit()
            p.wait_stage("signed-in")
            p.wait_text("kit-state", "The recovery kit is kept.")
            self.assertEqual(p.text_of("sync-email"), email)
            self.assertEqual(len(self.relay.devices(email)), 1, self.relay.devices(email))
            # The words leave the page with the dialog.
            self.assertEqual(s.driver.find_elements(By.CSS_SELECTOR, "#kit-dialog, #kit-words"), [])
            self.assertNotIn(" ".join(words[:4]), s.driver.find_element(By.TAG_NAME, "body").get_attribute("textContent"))

            p.click("kit-show")
            self.assertEqual(p.kit_words(), words)
            p.click("kit-close")
            s.wait_for(lambda: not s.driver.find_elements(By.ID, "kit-dialog"))

            # A replacement shows new words, and a second one before they are saved is refused.
            p.click("kit-rotate")
            s.wait_for(lambda: p.kit_words() != words, timeout=60, message="the replaced kit showed the old words")
            fresh = p.kit_words()
            self.assertFalse(p.shown("kit-close"))
            p.click("kit-replace")
            p.wait_text("kit-outcome", "sync error: save the recovery kit you were just shown before replacing it")
            self.assertEqual(p.kit_words(), fresh)
            p.keep_kit()
            p.wait_text("kit-state", "The recovery kit is kept.")

            # A plain-http address of another host is refused in the core's words.
            p.type("relay-url", "http://relay.example.com")
            p.click("relay-set")
            p.wait_text("relay-outcome",
                        "sync error: the relay address must start with https:// (http:// is only for a relay on this device)")
            self.assertIn(self.relay.url, read(s.config))

            p.el("start-over").click()
            p.wait_text("sync-endings", "Start sync over?")
            p.click("start-over-yes")
            p.wait_stage("none")
            p.wait_text("sync-message", "Sync was started over.")
            section = read(s.config).split("[sync]", 1)[1].split("\n[", 1)[0]
            self.assertNotRegex(section, r"(?m)^email\s*=")

    def test_the_address_code_step_and_deleting_the_account(self):
        email = "code@example.com"
        self.relay.verify_addresses(True)
        with self.session() as s:
            p = Pane(s)
            p.open()
            p.register(email)
            p.wait_shown("verify-form", "a held registration did not lead to the code step")
            self.assertEqual(self.relay.account(email)["verified"], 0)
            first = self.relay.account(email)["verify_code"]
            p.click("verify-resend")
            p.wait_text("verify-outcome", f"A new code was sent to {email}.")
            code = self.relay.account(email)["verify_code"]
            self.assertNotEqual(code, first)
            p.type("verify-code", "0000" if code != "0000" else "1111")
            p.type("verify-password", PASSWORD)
            p.click("verify")
            p.wait_text("verify-outcome", "this verification code isn't valid")
            self.assertEqual(p.el("verify-password").get_attribute("value"), "")
            p.type("verify-code", code)
            p.type("verify-password", PASSWORD)
            p.click("verify")
            s.wait_for(lambda: p.stage() == "signed-in" or p.shown("kit-dialog"), timeout=90)
            if p.shown("kit-dialog"):
                p.keep_kit()
            p.wait_stage("signed-in")
            self.assertEqual(self.relay.account(email)["verified"], 1)
            self.assertEqual(p.text_of("sync-email"), email)

            # Deleting the account asks first, naming it, and takes the password.
            p.type("delete-password", "not the password")
            p.click("delete-account")
            p.wait_text("sync-endings", f"Delete the account {email} and everything it holds on the relay?")
            p.click("delete-account-yes")
            s.wait_for(lambda: p.shown("endings-outcome") and p.text_of("endings-outcome") != "", timeout=60)
            self.assertIsNotNone(self.relay.account(email))
            p.type("delete-password", PASSWORD)
            p.click("delete-account")
            p.click("delete-account-yes")
            p.wait_stage("none")
            p.wait_text("sync-message", f"The account {email} was deleted.")
            self.assertIsNone(self.relay.account(email))

    def test_signing_out_and_in_and_unlocking_after_a_restart_and_a_password_change(self):
        email = "unlock@example.com"
        with self.session() as s:
            # A synced vault is what a password is checked against when it unlocks.
            s.open_new_vault({"Start.md": "# Start\n"})
            s.wait_for(lambda: "Start" in s.text("#tree"))
            p, _ = self.registered(s, email)
            self.sync_the_vault(s, email)
            p.click("sign-out")
            p.wait_stage("none")
            p.sign_in(email, "not the password")
            p.wait_text("sign-in-outcome", WRONG_SIGN_IN)
            self.assertEqual(p.el("sign-in-password").get_attribute("value"), "")
            p.sign_in(email, PASSWORD)
            p.wait_stage("signed-in")
            s.close_program()
        self.assertTrue(saved_key_present(email))

        # The saved account key opens the account without asking.
        with self.session() as s:
            p = Pane(s)
            p.open()
            p.wait_stage("signed-in")
            self.assertFalse(p.shown("unlock-password"))
            s.close_program()

        clear_saved_key(email)
        with self.session() as s:
            p = self.unlocked_after_restart(s, "not the password", PASSWORD)
            p.type("password-old", PASSWORD)
            p.type("password-new", NEW_PASSWORD)
            p.type("password-again", NEW_PASSWORD)
            p.click("password-change")
            p.wait_text("password-outcome", "The password was changed.")
            s.close_program()

        # After the change the old password no longer unlocks; the new one does.
        clear_saved_key(email)
        with self.session() as s:
            self.unlocked_after_restart(s, PASSWORD, NEW_PASSWORD)

    def unlocked_after_restart(self, s, refused, accepted):
        """With no saved key the pane asks for the password: `refused` is refused and the prompt stays,
        `accepted` unlocks."""
        p = Pane(s)
        p.open()
        p.wait_stage("locked")
        p.type("unlock-password", refused)
        p.click("unlock")
        p.wait_text("unlock-outcome", "sync error: wrong password")
        self.assertEqual(p.stage(), "locked")
        self.assertEqual(p.el("unlock-password").get_attribute("value"), "")
        p.type("unlock-password", accepted)
        p.click("unlock")
        p.wait_stage("signed-in")
        return p

    def test_a_second_device_is_listed_and_retired(self):
        email = "devices@example.com"
        with self.session() as s:
            p, _ = self.registered(s, email)
            # A second device with its own folders signs in to the same account.
            other = os.path.join(self.folder, "other")
            write_sync_config(other, self.relay.url)
            env = {**os.environ, **program_environment(other)}
            line = json.dumps({"cmd": "sync_login", "args": {"email": email, "masterPassword": PASSWORD,
                                                            "deviceName": "second device"}}) + "\n"
            run = subprocess.run([INVOKE], input=line.encode(), capture_output=True, env=env, timeout=240)
            self.assertEqual(run.returncode, 0, run.stderr)
            answers = [a for a in map(json.loads, run.stdout.decode().splitlines()) if "event" not in a]
            self.assertTrue(answers and answers[-1]["ok"], answers)
            self.assertEqual(len(self.relay.devices(email)), 2)

            # A refresh within five seconds of the last is answered from the core's cached list, so
            # Refresh is pressed until the relay's list comes.
            def refreshed():
                if p.el("devices-refresh").is_enabled():
                    p.el("devices-refresh").click()
                return "second device" in p.text_of("sync-devices")
            s.wait_for(refreshed, timeout=60, message="the second device never showed after Refresh")
            rows = s.driver.find_elements(By.CSS_SELECTOR, "#sync-devices .sync-device")
            self.assertEqual(len(rows), 2)
            mine, theirs = rows
            self.assertIn("this-device", mine.get_attribute("class"))
            self.assertIn("window device", mine.text)
            self.assertEqual(mine.find_elements(By.TAG_NAME, "button"), [])
            actor = theirs.get_attribute("data-actor")
            p.click(f"retire-{actor}")
            p.wait_text("sync-devices", "Retire second device?")
            p.click(f"retire-{actor}-yes")
            p.wait_text("devices-outcome", "The device was retired.")
            s.wait_for(lambda: "second device" not in p.text_of("sync-devices"))
            self.assertEqual([row["label"] for row in self.relay.devices(email)], ["window device"])

    def test_a_forgotten_password_reset_and_the_vaults_back_with_the_kit(self):
        email = "reset@example.com"
        kit_file = os.path.join(self.folder, "kit.txt")
        with self.session() as s:
            s.open_new_vault({"Start.md": "# Start\n"})
            s.wait_for(lambda: "Start" in s.text("#tree"))
            p, words = self.registered(s, email)
            p.click("kit-show")
            p.kit_words()
            p.type("kit-dest", kit_file)
            p.click("kit-save")
            p.wait_text("kit-outcome", "Saved to")
            p.click("kit-close")
            self.sync_the_vault(s, email)

            self.reset_password(s, p, email, NEW_PASSWORD)
            p.wait_text("sync-message", "The new password is set and this device is signed in.")
            self.assertEqual(p.el("sync-vaults-back").get_attribute("open"), "true")
            # The whole kit pasted into the first field fills all 24.
            s.driver.execute_script(
                "const data = new DataTransfer(); data.setData('text/plain', arguments[1]);"
                "arguments[0].dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));",
                p.el("kit-word-1"), "\n".join(f"{i + 1}. {w}" for i, w in enumerate(words)))
            s.wait_for(lambda: p.el("kit-word-24").get_attribute("value") == words[23], timeout=20,
                       message="the pasted words did not fill the 24 fields")
            self.assertEqual([p.el(f"kit-word-{i + 1}").get_attribute("value") for i in range(24)], words)
            p.click("kit-reset-words")
            p.wait_text("kit-reset-outcome", "1 vault reopened")
            self.assertEqual(p.el("kit-word-1").get_attribute("value"), "")

            # The kit file after a second reset does the same.
            p.click("sign-out")
            p.wait_stage("none")
            self.reset_password(s, p, email, PASSWORD)
            p.type("kit-reset-file", kit_file)
            p.click("kit-reset-use-file")
            p.wait_text("kit-reset-outcome", "1 vault reopened")

    def reset_password(self, s, p, email, password):
        """The forgotten-password steps from the signed-out pane, the code read from the relay."""
        if p.stage() != "none":
            p.click("sign-out")
            p.wait_stage("none")
        p.click("sync-forgot-open")
        p.type("reset-email", email)
        p.click("reset-request")
        p.wait_shown("reset-code")
        code = self.relay.account(email)["reset_code"]
        self.assertTrue(code)
        p.type("reset-code", code)
        p.type("reset-password", password)
        p.type("reset-password-again", password)
        if not p.el("reset-device").get_attribute("value"):
            p.type("reset-device", "window device")
        p.click("reset-complete")
        p.wait_stage("signed-in")


if __name__ == "__main__":
    unittest.main()
