"""End to end: a vault's sync in the window against the loopback test relay, with a second device
as a tovel-invoke child on its own folders. Each step reads the status bar's indicator and checks
the files on both devices: sync turned on and off, the network going and coming back, a note that
differs on both devices decided for this device's version, the fork alarm's banner, and a vault got
back from the relay by a fresh program signed in to the account."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from sync_harness import BINARY, PASSWORD, Pane, RelayTestCase, Window, read_bytes, write, write_sync_config  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402


class SyncStatusTest(RelayTestCase):
    folder_prefix = "tovel-e2e-syncstatus-"

    def test_sync_on_and_off_the_network_and_a_note_decided_for_this_device(self):
        email = "status@example.com"
        plan = "# Plan\n\nFirst the window's words.\n"
        with tovel_session(BINARY, home=self.home) as s:
            vault = self.signed_in_window(s, email, {"Plan.md": plan})
            w = Window(s)
            w.wait_indicator("Sync is off")
            # Turned on from the vault's view, reached from the indicator.
            w.open_view()
            w.click("sync-enable")
            # The first round shows its progress, and ends up to date.
            s.wait_for(lambda: any(t.startswith("Syncing") for t in w.seen()) and w.indicator().startswith("Up to date"),
                       timeout=120, message=f"the indicator never went from syncing to up to date: {w.seen()}")
            s.wait_for(lambda: s.text("#vault-sync-word") == "Up to date")
            self.assertNotIn("null", s.text("#vault-sync-live"))

            # The second device gets Plan.md byte for byte, and its edit reaches the window's editor.
            other = self.device(email)
            other.recover_only_vault(os.path.join(self.folder, "other-notes"))
            theirs = os.path.join(other.folder, "Plan.md")
            other.rounds_until(lambda: os.path.exists(theirs) and read_bytes(theirs) == plan.encode(),
                               message="Plan.md never reached the second device")
            s.open_note("Plan.md")
            other.save("Plan.md", plan + "\nThen the second device's.\n")
            other.round()
            s.invoke("sync_vault", {"vaultId": s.invoke("list_vaults")[0]["id"]})
            s.wait_for(lambda: "Then the second device's." in s.text("#editor .cm-content"), timeout=120,
                       message="the second device's edit never reached the editor")
            w.wait_indicator("Up to date")

            # Offline as the page reports it, then online again after "Sync now".
            w.network(False)
            w.wait_indicator("Offline", timeout=30)
            self.assertEqual(s.invoke("sync_account_status")["reachability"], "offline")
            w.network(True)
            w.click("sync-now")
            w.wait_indicator("Up to date")

            # A note written on both sides before either synced it: this device's version wins.
            w.click("sync-disable")
            w.wait_indicator("Sync is off")
            mine, other_text = "# Both\n\nThe window's text.\n", "# Both\n\nThe other device's text.\n"
            write(os.path.join(vault, "Both.md"), mine)
            s.wait_for(lambda: "Both" in s.text("#tree"), message="Both.md never showed in the tree")
            write(os.path.join(vault, "Local.md"), "# Local\n")
            other_both = os.path.join(other.folder, "Both.md")
            write(other_both, other_text)
            other.call("rescan_vault", {"vaultId": other.vault})
            other.round()
            other.round()
            # What the window wrote while its sync was off stayed on this device.
            self.assertFalse(os.path.exists(os.path.join(other.folder, "Local.md")))
            w.click("sync-enable")
            w.wait_indicator("1 note needs a decision", timeout=150,
                             poke=lambda: s.driver.execute_script("window.dispatchEvent(new Event('focus'));"))
            s.wait_for(lambda: s.driver.find_elements(By.CSS_SELECTOR, '.tree-row.sync-decision[data-path="Both.md"]'),
                       message="Both.md was not marked in the tree")
            w.open_view()
            w.click("decide-supersede-Both_2e_md")
            w.wait_indicator("Up to date", timeout=150)
            other.rounds_until(lambda: read_bytes(other_both) == mine.encode(),
                               message="the other device never took this device's version of Both.md")
            self.assertEqual(read_bytes(os.path.join(vault, "Both.md")), mine.encode())
            self.assertFalse(s.driver.find_elements(By.CSS_SELECTOR, ".tree-row.sync-decision"))

    def test_the_fork_alarm_banner_names_the_device_whose_changes_the_relay_withholds(self):
        email = "fork@example.com"
        with tovel_session(BINARY, home=self.home) as s:
            self.signed_in_window(s, email, {"Plan.md": "# Plan\n"})
            w = Window(s)
            w.open_view()
            w.click("sync-enable")
            w.wait_indicator("Up to date")
            other = self.device(email)
            other.recover_only_vault(os.path.join(self.folder, "other-notes"))
            other.rounds_until(lambda: os.path.exists(os.path.join(other.folder, "Plan.md")))
            # Both devices in step, each having heard the other's heartbeat.
            for _ in range(2):
                w.click("sync-now")
                w.wait_indicator("Up to date")
                other.round()
            self.assertTrue(s.driver.find_element(By.ID, "sync-banner").get_attribute("hidden") is not None)
            listed = s.invoke("sync_list_devices")
            window_actor = int(next(d["actor"] for d in (listed["devices"] if isinstance(listed, dict) else listed)
                                    if d["this_device"]), 16)
            # The relay serves the window an older copy while the second device adds two notes.
            self.relay.call("POST", "/control/sync-pages", {"fork": {"vault": other.vault_hex, "actor": window_actor}})
            write(os.path.join(other.folder, "Second.md"), "# Second\n")
            write(os.path.join(other.folder, "Third.md"), "# Third\n")
            other.call("rescan_vault", {"vaultId": other.vault})
            other.round()
            other.round()

            def poke():
                found = s.driver.find_elements(By.ID, "sync-now")
                if found and found[0].is_enabled():
                    s.driver.execute_script("arguments[0].click();", found[0])
            s.wait_for(lambda: (poke(), s.driver.find_element(By.ID, "sync-banner").is_displayed())[1], timeout=180,
                       message="the fork alarm's banner never showed")
            banner = s.text("#sync-banner")
            self.assertIn("“second device”", banner)
            self.assertIn("withholding 2 changes", banner)
            w.wait_indicator("Fork alarm")
            self.assertFalse(os.path.exists(os.path.join(self.home, "Notes", "Second.md")))

    def test_a_vault_got_back_from_the_relay_in_a_fresh_program(self):
        email = "recover@example.com"
        notes = {"Plan.md": "# Plan\n\nKept on the relay.\n", "Ideas.md": "# Ideas\n"}
        with tovel_session(BINARY, home=self.home) as s:
            self.signed_in_window(s, email, notes)
            w = Window(s)
            w.open_view()
            w.click("sync-enable")
            w.wait_indicator("Up to date")
        # A fresh program on other folders, signed in to the same account.
        fresh = os.path.join(self.folder, "fresh")
        write_sync_config(fresh, self.relay.url)
        with tovel_session(BINARY, home=fresh) as s:
            p = Pane(s)
            p.open()
            p.sign_in(email, PASSWORD)
            p.wait_stage("signed-in")
            s.run_from_palette("get a vault from the relay", "sync.getVault")
            s.wait_for(lambda: "Notes" in s.text("#sync-remote-vaults"), timeout=60,
                       message="the relay's vault was not listed by its label")
            row = s.driver.find_element(By.CSS_SELECTOR, "#sync-remote-vaults .sync-remote")
            hex_id = row.get_attribute("data-vault")
            s.driver.find_element(By.ID, f"recover-{hex_id}").click()
            s.wait_for(lambda: s.driver.find_elements(By.ID, f"recover-name-{hex_id}"), message="no folder proposed")
            proposed = s.driver.find_element(By.ID, f"recover-name-{hex_id}").get_attribute("value")
            self.assertTrue(proposed.startswith("Notes"), proposed)
            s.driver.find_element(By.ID, f"recover-go-{hex_id}").click()
            s.wait_for(lambda: "Recovered into" in s.text("#sync-recovery-outcome"), timeout=120,
                       message=f"nothing recovered: {s.text('#sync-recovery')}")
            folder = next(v["path"] for v in s.invoke("list_vaults") if v["name"].startswith("Notes"))
            self.assertEqual(os.path.basename(folder), proposed)
            vault_id = next(v["id"] for v in s.invoke("list_vaults") if v["path"] == folder)

            def arrived():
                if all(os.path.exists(os.path.join(folder, rel)) for rel in notes):
                    return True
                try:
                    s.invoke("sync_vault", {"vaultId": vault_id})
                except RuntimeError:
                    pass  # a round already asked for is running
                time.sleep(2)
                return False
            s.wait_for(arrived, timeout=150, message="the recovered notes never arrived on disk")
            s.wait_for(lambda: "Plan" in s.text("#tree") and "Ideas" in s.text("#tree"), timeout=60,
                       message=f"the recovered notes never showed in the tree: {s.text('#tree')!r}")
            for rel, text in notes.items():
                self.assertEqual(read_bytes(os.path.join(folder, rel)), text.encode())


if __name__ == "__main__":
    unittest.main()
