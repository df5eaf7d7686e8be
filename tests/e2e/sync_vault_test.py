"""End to end: the vault sync view's remaining walks against the loopback test relay, each checking
the files on disk: files written from outside at the paths of notes the second device deleted,
answered "New note" (carried to that device) and "Move to trash" in the window; the sync data
rebuilt after it was spoiled, keeping the vault's identity; the copy the second device replaced
followed from the window; the vault exported with Stop and then for real, and imported as a new
vault; and the attachments as sync sees them in the storage view, deleted here, restored, and
deleted everywhere."""
import glob
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from sync_harness import BINARY, RelayTestCase, Window, read_bytes, write  # noqa: E402
from tovel_driver import tovel_session  # noqa: E402

PICTURE = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8  # only its bytes matter: it is synced, never decoded


def press_when_shown(s, element_id):
    """Presses `element_id` from inside the page the moment it is shown (the Stop of a transfer is
    only there while the transfer runs)."""
    s.driver.execute_script(
        "const id = arguments[0];"
        "const press = () => { const b = document.getElementById(id);"
        "  if (b && !b.hidden && !b.disabled) { b.click(); window.__pressed = (window.__pressed || 0) + 1; observer.disconnect(); } };"
        "const observer = new MutationObserver(press);"
        "observer.observe(document.body, {subtree: true, childList: true, attributes: true});", element_id)


class SyncVaultTest(RelayTestCase):
    folder_prefix = "tovel-e2e-syncvault-"

    def synced_window(self, s, email, files):
        vault = self.signed_in_window(s, email, files)
        w = Window(s)
        w.open_view()
        w.click("sync-enable")
        w.wait_indicator("Up to date")
        return vault, w

    def sync_until(self, s, w, settled, timeout=150, message=""):
        """Presses "Sync now" whenever it is offered until `settled()` holds."""
        until = time.monotonic() + timeout
        while not settled():
            if time.monotonic() > until:
                raise AssertionError(message or "the window's sync never settled")
            if not s.driver.find_element(By.ID, "vault-sync-view").is_displayed():
                w.open_view()
            s.driver.execute_script("const b = document.getElementById('sync-now'); if (b && !b.disabled) b.click();")
            time.sleep(2)

    def test_files_at_the_paths_of_notes_deleted_elsewhere_are_ruled_a_new_note_and_to_the_trash(self):
        email = "identity@example.com"
        # Each note and the ruling its file at the same path gets; the rulings' buttons are the tests.
        rulings = {"Gone.md": "new", "Lost.md": "delete"}
        with tovel_session(BINARY, home=self.home) as s:
            vault, w = self.synced_window(s, email, {"Plan.md": "# Plan\n", **{rel: f"# {rel}\n\nOn both devices first.\n" for rel in rulings}})
            vault_id = s.invoke("list_vaults")[0]["id"]
            # Saved once as the editor saves, so each note has a history on this device.
            for rel in rulings:
                hashed = s.invoke("file_hash", {"vaultId": vault_id, "relPath": rel})
                s.invoke("save_document", {"vaultId": vault_id, "relPath": rel, "contents": list(f"# {rel}\n\nSaved here.\n".encode()),
                                           "expectedHash": hashed if isinstance(hashed, str) else hashed["hash"],
                                           "cause": "edit"})
            other = self.device(email)
            other.recover_only_vault(os.path.join(self.folder, "other-notes"))
            theirs = {rel: os.path.join(other.folder, rel) for rel in rulings}
            # The saves must be there before the deletes: a delete the window has not seen its own
            # later edit under is ruled against that edit and never reaches the window.
            def saved_there():
                other.round()
                return all(os.path.exists(p) and b"Saved here." in read_bytes(p) for p in theirs.values())

            self.sync_until(s, w, saved_there, message="the saves never reached the second device")

            # The second device deletes the notes; the window's round takes them away here too.
            other.call("delete_files", {"vaultId": other.vault, "relPaths": list(rulings)})
            other.round()
            mine = {rel: os.path.join(vault, rel) for rel in rulings}
            self.sync_until(s, w, lambda: not any(os.path.exists(p) for p in mine.values()),
                            message="the deletes never reached the window")
            # This device forgets the deleted notes' history, so nothing here can tell whether a
            # file at one of their paths is the same document.
            deleted = [page for page in s.invoke("history_deleted", {"vaultId": vault_id}) if page["path"] in rulings]
            self.assertEqual(sorted(page["path"] for page in deleted), sorted(rulings), deleted)
            for page in deleted:
                self.assertTrue(s.invoke("history_forget", {"vaultId": vault_id, "pageId": page["id"]}))

            # Files written from outside at those paths are questions for the user. Each is over
            # the page history's capture ceiling, so no history of its own here says what it is.
            again = {rel: f"# {rel}\n\n" + "A different note, written from outside.\n" * 110_000 for rel in rulings}
            for rel, text in again.items():
                write(mine[rel], text)
            self.sync_until(s, w, lambda: w.indicator().startswith("2 notes need a decision"),
                            message=f"no identity questions were asked (the indicator said {w.indicator()!r})")
            s.wait_for(lambda: len(s.driver.find_elements(By.CSS_SELECTOR, ".tree-row.sync-decision")) == 2,
                       message="the notes were not marked in the tree")
            for rel, ruling in rulings.items():
                w.click(f"identity-{ruling}-{rel.replace('.', '_2e_')}")
            self.sync_until(s, w, lambda: w.indicator().startswith("Up to date"),
                            message=f"the rulings never settled (the indicator said {w.indicator()!r})")
            self.assertFalse(s.driver.find_elements(By.CSS_SELECTOR, ".tree-row.sync-decision"))
            # "New note": the file stays as written and reaches the second device.
            self.assertEqual(read_bytes(mine["Gone.md"]), again["Gone.md"].encode())
            self.assertTrue(s.driver.find_elements(By.CSS_SELECTOR, '.tree-row[data-path="Gone.md"]'))
            other.rounds_until(lambda: os.path.exists(theirs["Gone.md"]) and read_bytes(theirs["Gone.md"]) == again["Gone.md"].encode(),
                               message="the new note never reached the second device")
            # "Move to trash": the file leaves for the desktop trash and never reaches the other device.
            self.assertFalse(os.path.exists(mine["Lost.md"]))
            trashed = glob.glob(os.path.join(self.home, "**", "Trash", "files", "Lost*.md"), recursive=True)
            self.assertIn(again["Lost.md"].encode(), [read_bytes(path) for path in trashed])
            self.assertFalse(os.path.exists(theirs["Lost.md"]))

    def test_spoiled_sync_data_is_rebuilt_keeping_the_vault_identity(self):
        email = "rebuild@example.com"
        plan = "# Plan\n\nKept through the rebuild.\n"
        with tovel_session(BINARY, home=self.home) as s:
            vault, _ = self.synced_window(s, email, {"Plan.md": plan})
            vault_id = s.invoke("list_vaults")[0]["id"]
            s.close_program()
        # The vault's sync store is spoiled while the program is away.
        store = os.path.join(self.home, "data", vault_id, "sync.db")
        self.assertTrue(os.path.exists(store), store)
        for side in ("-wal", "-shm"):
            if os.path.exists(store + side):
                os.remove(store + side)
        with open(store, "wb") as f:
            f.write(b"x" * 8192)

        with tovel_session(BINARY, home=self.home) as s:
            s.wait_for(lambda: "Plan" in s.text("#tree"), timeout=60, message="the vault did not open again")
            w = Window(s)
            w.wait_indicator("Sync data is damaged", timeout=60)
            w.click("sync-repair-rebuild")
            # Asked first, in words that say what happens to the other devices.
            s.wait_for(lambda: "other devices" in s.text("#sync-repairs .sync-question"),
                       message="the rebuild was not asked about")
            w.click("sync-repair-rebuild-yes")
            s.wait_for(lambda: "kept its identity" in s.text("#vault-sync-outcome"), timeout=120,
                       message=f"the rebuild did not keep the identity: {s.text('#vault-sync-outcome')!r}")
            self.assertEqual(s.invoke("list_vaults")[0]["id"], vault_id)
            self.sync_until(s, w, lambda: w.indicator().startswith("Up to date"),
                            message=f"the rebuilt vault never synced (the indicator said {w.indicator()!r})")
            with open(store, "rb") as f:
                self.assertTrue(f.read(16).startswith(b"SQLite format 3"))
            self.assertEqual(read_bytes(os.path.join(vault, "Plan.md")), plan.encode())

    def test_a_copy_the_second_device_replaced_is_followed_from_the_window(self):
        email = "rejoin@example.com"
        plan = "# Plan\n\nKept through the rejoin.\n"
        with tovel_session(BINARY, home=self.home) as s:
            vault, w = self.synced_window(s, email, {"Plan.md": plan})
            # The second device replaces the relay's copy with a new identity of its own.
            other = self.device(email)
            other.recover_only_vault(os.path.join(self.folder, "other-notes"))
            other.rounds_until(lambda: os.path.exists(os.path.join(other.folder, "Plan.md")),
                               message="Plan.md never reached the second device")
            other.call("sync_new_vault_identity", {"vaultId": other.vault})
            other.rounds_until(lambda: other.call("sync_status", {"vaultId": other.vault})["state"] == "synced",
                               message="the second device's new copy never settled")
            # The window is told its copy was replaced and follows the new one, named first.
            self.sync_until(s, w, lambda: s.driver.find_elements(By.ID, "sync-rejoin-look"),
                            message="the window was never offered to follow the new copy")
            self.assertIn("replaced", s.text("#sync-rejoin"))
            w.click("sync-rejoin-look")
            w.click("sync-rejoin-join")
            s.wait_for(lambda: "This device now follows the new copy." in s.text("#vault-sync-outcome"), timeout=120,
                       message="the window never said it follows the new copy")
            s.wait_for(lambda: not s.driver.find_elements(By.ID, "sync-rejoin-look"), timeout=60,
                       message="the window still offers to follow a new copy after following it")
            self.assertEqual(read_bytes(os.path.join(vault, "Plan.md")), plan.encode())

    def test_a_vault_exported_stopped_exported_and_imported(self):
        # Enough notes that the export runs for a while after its Stop is shown.
        notes = {f"bulk/n{i:04}.md": f"# Note {i}\n\n" + "words of a long note. " * 1500 for i in range(3000)}
        notes["Plan.md"] = "# Plan\n"
        with tovel_session(BINARY, home=self.home) as s:
            vault = s.open_new_vault(notes)
            s.wait_for(lambda: "Plan" in s.text("#tree"), timeout=120)
            w = Window(s)
            s.run_from_palette("export the vault with its sync state", "sync.exportVault")
            package = os.path.join(self.folder, "package")
            # The palette leaves the focus in the package field, so the path is typed straight away.
            s.wait_for(lambda: s.driver.execute_script("return document.activeElement.id;") == "sync-export-dest",
                       message="the palette did not take the focus to the package field")
            s.driver.switch_to.active_element.send_keys(package)
            # Stopped while it runs: nothing is written.
            press_when_shown(s, "sync-transfer-stop")
            w.click("sync-export")
            s.wait_for(lambda: s.text("#sync-transfer-outcome"), timeout=120, message="the export never ended")
            self.assertEqual(s.driver.execute_script("return window.__pressed || 0;"), 1,
                             f"Stop was never shown while the export ran: {s.text('#sync-transfer-outcome')!r}")
            self.assertIn("cancelled", s.text("#sync-transfer-outcome"))
            self.assertFalse(os.path.exists(package) and os.listdir(package))
            self.assertTrue(s.driver.find_element(By.ID, "sync-transfer-stop").get_attribute("hidden") is not None)

            # Run to its end, the package holds every note.
            w.click("sync-export")
            s.wait_for(lambda: "Exported to" in s.text("#sync-transfer-outcome"), timeout=180,
                       message=f"the export did not end: {s.text('#sync-transfer-outcome')!r}")
            for rel in ("Plan.md", "bulk/n0000.md", "bulk/n2999.md"):
                self.assertEqual(read_bytes(os.path.join(package, rel)), read_bytes(os.path.join(vault, rel)))

            # The package made into a new vault of its own.
            into = os.path.join(self.folder, "Moved")
            s.driver.find_element(By.ID, "sync-import-src").send_keys(package)
            s.driver.find_element(By.ID, "sync-import-dest").send_keys(into)
            w.click("sync-import")
            s.wait_for(lambda: "Imported as a new vault at" in s.text("#sync-transfer-outcome"), timeout=180,
                       message=f"the import did not end: {s.text('#sync-transfer-outcome')!r}")
            self.assertIn(os.path.realpath(into), [os.path.realpath(v["path"]) for v in s.invoke("list_vaults")])
            self.assertEqual(read_bytes(os.path.join(into, "bulk", "n0700.md")), notes["bulk/n0700.md"].encode())

    def test_attachments_as_sync_sees_them_in_the_storage_view(self):
        email = "assets@example.com"
        with tovel_session(BINARY, home=self.home) as s:
            vault, w = self.synced_window(s, email, {"Plan.md": "# Plan\n"})
            spare, old = os.path.join(vault, "assets", "spare.png"), os.path.join(vault, "assets", "old.png")
            for path in (spare, old):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(PICTURE + os.path.basename(path).encode())
            kept = read_bytes(spare)
            # Reached from the palette: the storage view opened at the attachments, listed.
            listed = {}

            def rows():
                listed.clear()
                for li in s.driver.find_elements(By.CSS_SELECTOR, "#storage-view .sync-asset"):
                    listed[li.get_attribute("data-path")] = li.text
                return listed

            def read_again():
                s.run_from_palette("attachments as sync sees them", "sync.assets")
                s.wait_for(lambda: s.driver.find_element(By.ID, "storage-view").is_displayed())
                s.wait_for(lambda: s.driver.find_element(By.ID, "sync-assets-show").is_enabled())
                return rows()

            self.sync_until(s, w, lambda: all("· synced" in read_again().get(p, "") for p in ("assets/spare.png", "assets/old.png")),
                            message=f"the attachments never read as synced: {listed}")
            self.assertTrue(s.driver.find_element(By.ID, "sync-assets").get_attribute("open") is not None)

            def press(element_id):
                s.wait_for(lambda: s.driver.execute_script(
                    "const b = document.getElementById(arguments[0]); if (!b || b.disabled) return false;"
                    "b.scrollIntoView({block: 'center'}); b.click(); return true;", element_id),
                    timeout=60, message=f"#{element_id} never showed")

            # Deleted here only, after the question; then restored, and fetched again by a round.
            press("asset-delete-local-only-assets_2f_spare_2e_png")
            self.assertIn("other devices keep it", s.text("#sync-assets .sync-question"))
            press("asset-delete-local-only-assets_2f_spare_2e_png-yes")
            s.wait_for(lambda: not os.path.exists(spare), message="spare.png stayed on disk")
            # The next round records it as removed here, which a restore undoes.
            self.sync_until(s, w, lambda: "removed from this device" in read_again().get("assets/spare.png", ""),
                            message=f"spare.png did not read as removed: {listed}")
            press("asset-restore-assets_2f_spare_2e_png")
            s.wait_for(lambda: "fetched again" in s.text("#sync-assets-outcome"))
            self.sync_until(s, w, lambda: os.path.exists(spare), message="the restored attachment never came back")
            self.assertEqual(read_bytes(spare), kept)

            # Deleted everywhere: it leaves this device, and the list no longer offers it.
            read_again()
            press("asset-delete-everywhere-assets_2f_old_2e_png")
            self.assertIn("every other device", s.text("#sync-assets .sync-question"))
            press("asset-delete-everywhere-assets_2f_old_2e_png-yes")
            s.wait_for(lambda: "other devices delete it" in s.text("#sync-assets-outcome"), timeout=60)
            self.assertFalse(os.path.exists(old))
            trashed = glob.glob(os.path.join(self.home, "**", "Trash", "files", "old*.png"), recursive=True)
            self.assertEqual([read_bytes(path) for path in trashed], [PICTURE + b"old.png"])


if __name__ == "__main__":
    unittest.main()
