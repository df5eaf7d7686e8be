"""The window's sync tests' shared set-up: the loopback test relay as a child with its control API,
an unlocked keyring on the test's own session bus, the sync pane typed into by its ids, a second
device as a tovel-invoke child, the status bar's indicator and the vault's sync view; and one test
case base that gives each test a fresh folder, relay and home, and ends the devices it started."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium.webdriver.common.by import By
from tovel_driver import program_environment

BINARY = os.environ["TOVEL_BINARY"]
INVOKE = os.environ["TOVEL_INVOKE"]
RELAY = os.environ["TOVEL_TEST_RELAY"]

PASSWORD = "correct horse battery staple"
NEW_PASSWORD = "a longer staple for the horse"
WRONG_SIGN_IN = ("the relay didn't accept this sign-in. Check the email, the password and the relay address, "
                 "then try again")


class Relay:
    """A tovel-test-relay child with its state in a file of `folder`; its control API reads rows."""

    def __init__(self, folder):
        self.child = subprocess.Popen([RELAY, "--db", os.path.join(folder, "relay.db")], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.child.stdout.readline()
        found = re.match(r"listening (http://127\.0\.0\.1:\d+) control (http://127\.0\.0\.1:\d+)", line)
        if not found:
            self.child.kill()
            raise AssertionError(f"the test relay did not start: {line!r} {self.child.stderr.read()}")
        self.url, self.control = found.group(1), found.group(2)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read())

    def rows(self, table):
        return self.call("GET", f"/control/rows/{table}")["rows"]

    def account(self, email):
        return next((row for row in self.rows("accounts") if row["email"] == email), None)

    def devices(self, email):
        """The account's enrolled devices (the relay's actor-0 row only stands for a sign-in under way)."""
        account = self.account(email)
        return [row for row in self.rows("devices") if account and row["account"] == account["id"] and row["actor"] != 0]

    def verify_addresses(self, on):
        self.call("PATCH", "/control/rows/relay_settings", {"where": {"id": 0}, "set": {"verify_new_accounts": int(on)}})

    def stop(self):
        self.child.stdin.close()
        self.child.wait(timeout=30)


def bus_secrets_owner():
    """The process id owning the secrets service on this session bus, or None."""
    owner = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"],
                           capture_output=True, text=True, timeout=30)
    pid = re.search(r"uint32 (\d+)", owner.stdout) if owner.returncode == 0 else None
    return int(pid.group(1)) if pid else None


def stop_bus_keyring():
    """Ends the keyring daemon an earlier test left on this session bus (its files are gone, so it
    can keep no secret), found as the owner of the secrets service on this bus only."""
    pid = bus_secrets_owner()
    if pid is None:
        return
    os.kill(pid, signal.SIGTERM)
    for _ in range(100):
        if subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                           "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                          capture_output=True, text=True, timeout=30).stdout.find("boolean false") >= 0:
            return
        time.sleep(0.1)


def keyring_daemons_of(folder):
    """The keyring daemons started with `folder` as their home (read from each process's environment)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as comm:
                if not comm.read().startswith("gnome-keyring"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if f"HOME={folder}".encode() in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def start_keyring(folder):
    """An unlocked keyring daemon on this test's session bus (dbus-run-session gives each run its
    own), its files in `folder`; checked to own the bus's secrets service and to take and give back
    a secret before any test runs. The bus can start a daemon of its own for any call to the service
    (one whose keyring is locked behind a prompt); when one took the name first, both go and the
    start is tried again."""
    env = {**os.environ, "HOME": folder, "XDG_DATA_HOME": os.path.join(folder, "share")}
    env.pop("GNOME_KEYRING_CONTROL", None)
    for _ in range(5):
        stop_bus_keyring()
        for pid in keyring_daemons_of(folder):
            os.kill(pid, signal.SIGTERM)
        started = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                                 input="keyring-password", capture_output=True, text=True, env=env, timeout=60)
        if started.returncode != 0:
            raise AssertionError(f"the keyring daemon did not start: {started.stderr}")
        # The daemon may take the name a moment after it detached.
        for _ in range(50):
            owner = bus_secrets_owner()
            if owner is not None and owner in keyring_daemons_of(folder):
                break
            time.sleep(0.1)
        else:
            continue
        break
    else:
        raise AssertionError(f"the keyring daemon started for the test never owned the secrets service (owner "
                             f"{owner}, ours {keyring_daemons_of(folder)}): {started.stderr}")
    probe = ["service", "tovel-e2e-probe", "account", "probe"]
    subprocess.run(["secret-tool", "store", "--label=probe", *probe], input="ok", text=True, check=True, timeout=60)
    read = subprocess.run(["secret-tool", "lookup", *probe], capture_output=True, text=True, timeout=60)
    if read.stdout != "ok":
        raise AssertionError(f"the keyring does not keep secrets: {read.stdout!r} {read.stderr}")
    for line in started.stdout.splitlines():
        name, _, value = line.partition("=")
        if name == "GNOME_KEYRING_CONTROL":
            os.environ[name] = value


def clear_saved_key(email):
    subprocess.run(["secret-tool", "clear", "service", "tovel-sync", "account", email], check=True, timeout=60)


def saved_key_present(email):
    found = subprocess.run(["secret-tool", "lookup", "service", "tovel-sync", "account", email],
                           capture_output=True, timeout=60)
    return found.returncode == 0 and found.stdout != b""


def write_sync_config(home, relay_url):
    path = os.path.join(home, "config", "config.toml")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f'[sync]\nrelay_url = "{relay_url}"\n')


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Pane:
    """The sync pane of a running window, found and typed into by the ids the page gives them."""

    def __init__(self, s):
        self.s = s
        self.d = s.driver

    def el(self, element_id):
        return self.d.find_element(By.ID, element_id)

    def shown(self, element_id):
        found = self.d.find_elements(By.ID, element_id)
        return bool(found) and found[0].is_displayed()

    def wait_shown(self, element_id, message=None):
        self.s.wait_for(lambda: self.shown(element_id), timeout=60, message=message or f"#{element_id} never showed")
        return self.el(element_id)

    def type(self, element_id, text):
        field = self.wait_shown(element_id)
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'});", field)
        field.clear()
        field.send_keys(text)

    def click(self, element_id):
        button = self.wait_shown(element_id)
        self.s.wait_for(lambda: button.is_enabled(), timeout=60, message=f"#{element_id} stayed disabled")
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'});", button)
        button.click()

    def text_of(self, element_id):
        return self.s.text(f"#{element_id}")

    def wait_text(self, element_id, words, timeout=60):
        self.s.wait_for(lambda: self.shown(element_id) and words in self.text_of(element_id), timeout=timeout,
                        message=f"#{element_id} never said {words!r}")

    def stage(self):
        return self.d.find_element(By.ID, "sync-view").get_attribute("data-stage")

    def wait_stage(self, stage):
        self.s.wait_for(lambda: self.shown("sync-view") and self.stage() == stage, timeout=90,
                        message=f"the pane never reached {stage}")

    def open(self, by_palette=False):
        """From the sidebar's Sync button, or through the palette as a keyboard user reaches it."""
        self.d.execute_async_script("const done = arguments[arguments.length - 1];"
                                    "window.tovelReady.then(() => done(true), () => done(false));")
        if by_palette:
            self.s.run_from_palette("sync account", "view.sync")
        else:
            self.click("open-sync")
        self.wait_shown("sync-view")
        self.s.wait_for(lambda: self.stage() in ("none", "locked", "signed-in"), timeout=60)

    def kit_words(self):
        self.s.wait_for(lambda: len(self.d.find_elements(By.CSS_SELECTOR, "#kit-words li")) == 24, timeout=60,
                        message="the kit dialog did not show 24 words")
        return [li.text for li in self.d.find_elements(By.CSS_SELECTOR, "#kit-words li")]

    def keep_kit(self):
        self.click("kit-kept")
        self.s.wait_for(lambda: not self.d.find_elements(By.ID, "kit-dialog"), timeout=60,
                        message="the kit dialog stayed after I've saved it")

    def register(self, email, device="window device"):
        self.type("register-email", email)
        self.type("register-password", PASSWORD)
        self.type("register-password-again", PASSWORD)
        self.type("register-device", device)
        self.click("register")

    def sign_in(self, email, password):
        self.type("sign-in-email", email)
        self.type("sign-in-password", password)
        if not self.el("sign-in-device").get_attribute("value"):
            self.type("sign-in-device", "window device")
        self.click("sign-in")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Device:
    """A second device: a tovel-invoke child on `home`, asked one command at a time; the events it
    prints meanwhile are kept for the waits on its rounds."""

    def __init__(self, home, relay_url):
        write_sync_config(home, relay_url)
        self.home = home
        self.child = subprocess.Popen([INVOKE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env={**os.environ, **program_environment(home)})
        self.answers = queue.Queue()
        self.events = queue.Queue()
        self.vault = None
        self.vault_hex = None
        self.folder = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.child.stdout:
            line = json.loads(raw)
            (self.events if "event" in line else self.answers).put(line)

    def answer(self, cmd, args=None, timeout=240):
        self.child.stdin.write((json.dumps({"cmd": cmd, "args": args or {}}) + "\n").encode())
        self.child.stdin.flush()
        line = self.answers.get(timeout=timeout)
        assert line["cmd"] == cmd, line
        return line

    def call(self, cmd, args=None):
        line = self.answer(cmd, args)
        if not line["ok"]:
            raise AssertionError(f"{cmd} failed on the second device: {line}")
        return line.get("reply")

    def round(self, timeout=90):
        """Asks for a round of the vault and waits for one to end."""
        while not self.events.empty():
            self.events.get_nowait()
        self.call("sync_vault", {"vaultId": self.vault})
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            try:
                line = self.events.get(timeout=max(0.1, until - time.monotonic()))
            except queue.Empty:
                break
            if line["event"] == "sync://complete" and line["payload"].get("local_id") == self.vault:
                return line["payload"]["outcome"]
        raise AssertionError("no round of the second device ended")

    def rounds_until(self, settled, timeout=150, message=""):
        until = time.monotonic() + timeout
        while not settled():
            if time.monotonic() > until:
                raise AssertionError(message or "the second device never settled")
            self.round()
        return True

    def sign_in(self, email):
        self.call("sync_login", {"email": email, "masterPassword": PASSWORD, "deviceName": "second device"})

    def recover_only_vault(self, folder):
        remote = self.call("sync_list_remote_vaults")["vaults"]
        assert len(remote) == 1, remote
        self.vault_hex = remote[0]["vault"]
        entry = self.call("sync_recover_vault", {"vaultHex": self.vault_hex, "destPath": folder, "freshCopy": False})
        self.vault, self.folder = entry["id"], folder
        self.call("activate_vault", {"id": self.vault})

    def save(self, rel_path, text):
        """Saves `text` over the note, as the editor does."""
        hashed = self.call("file_hash", {"vaultId": self.vault, "relPath": rel_path})
        self.call("save_document", {"vaultId": self.vault, "relPath": rel_path, "contents": list(text.encode()),
                                    "expectedHash": hashed if isinstance(hashed, str) else hashed["hash"],
                                    "cause": "edit"})

    def stop(self):
        try:
            self.child.stdin.close()
            self.child.wait(timeout=60)
        except Exception:  # noqa: BLE001 - a hung child is ended rather than left behind
            self.child.kill()


class Window:
    """The window's sync: the status bar's indicator (every text it showed is recorded by the page)
    and the vault's sync view."""

    def __init__(self, s):
        self.s = s
        self.d = s.driver
        self.d.execute_script(
            "window.__syncSeen = [];"
            "const note = () => { const b = document.getElementById('sync-indicator');"
            "  if (b && !b.hidden && window.__syncSeen[window.__syncSeen.length - 1] !== b.textContent) window.__syncSeen.push(b.textContent); };"
            "new MutationObserver(note).observe(document.querySelector('footer.status'), {subtree: true, childList: true, characterData: true, attributes: true});"
            "note();")

    def indicator(self):
        found = self.d.find_elements(By.ID, "sync-indicator")
        return found[0].text if found and found[0].is_displayed() else ""

    def seen(self):
        return self.d.execute_script("return window.__syncSeen;")

    def wait_indicator(self, words, timeout=120, poke=None):
        def there():
            if poke:
                poke()
            return self.indicator().startswith(words)
        self.s.wait_for(there, timeout=timeout, message=f"the indicator never said {words!r} (it said {self.indicator()!r})")

    def open_view(self):
        self.d.find_element(By.ID, "sync-indicator").click()
        self.s.wait_for(lambda: self.d.find_element(By.ID, "vault-sync-view").is_displayed(), message="no vault sync view")

    def click(self, element_id, timeout=60):
        """Presses a control of the vault's sync view, opened from the indicator when it is not shown."""
        if not self.d.find_element(By.ID, "vault-sync-view").is_displayed():
            self.open_view()
        # Found and pressed in one step: the view is drawn again as sync moves on.
        self.s.wait_for(lambda: self.d.execute_script(
            "const b = document.getElementById(arguments[0]);"
            "if (!b || b.disabled) return false;"
            "b.scrollIntoView({block: 'center'}); b.click(); return true;", element_id),
            timeout=timeout, message=f"#{element_id} never showed")

    def network(self, online):
        self.d.execute_script(f"window.dispatchEvent(new Event('{'online' if online else 'offline'}'));")


class RelayTestCase(unittest.TestCase):
    """One keyring for the class; for each test a fresh folder with its relay, the home configured
    for that relay, and the second devices `device()` started, ended after the test."""

    folder_prefix = "tovel-e2e-sync-"

    @classmethod
    def setUpClass(cls):
        cls.keyring_home = tempfile.mkdtemp(prefix="tovel-e2e-keyring-")
        start_keyring(cls.keyring_home)

    @classmethod
    def tearDownClass(cls):
        # The next class starts its own; a daemon left here would hold the bus's service name.
        for pid in keyring_daemons_of(cls.keyring_home):
            os.kill(pid, signal.SIGTERM)
        shutil.rmtree(cls.keyring_home, ignore_errors=True)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix=self.folder_prefix)
        self.relay = Relay(self.folder)
        self.relay.verify_addresses(False)
        self.home = os.path.join(self.folder, "home")
        write_sync_config(self.home, self.relay.url)
        self.devices = []

    def tearDown(self):
        for device in self.devices:
            device.stop()
        self.relay.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def device(self, email):
        d = Device(os.path.join(self.folder, "other"), self.relay.url)
        self.devices.append(d)
        d.sign_in(email)
        return d

    def signed_in_window(self, s, email, files):
        """A new vault of `files` open in the window, and an account made in the pane, its kit kept."""
        vault = s.open_new_vault(files)
        s.wait_for(lambda: all(name[:-3] in s.text("#tree") for name in files))
        p = Pane(s)
        p.open()
        p.register(email)
        p.kit_words()
        p.keep_kit()
        p.wait_stage("signed-in")
        s.driver.find_element(By.ID, "sync-close").click()
        return vault
