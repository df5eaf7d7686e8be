"""Starts the real program under WebDriver for end-to-end tests.

WebKitWebDriver launches build/tovel with `--automation`; the program then lets the driver steer its
main window's web view. Every run gets its own configuration, data and state folders.
"""
import os
import shutil
import signal
import tempfile
import time
from contextlib import contextmanager

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options


class Session:
    def __init__(self, driver, home):
        self.driver = driver
        self.home = home
        self.config = os.path.join(home, "config", "config.toml")
        self.data = os.path.join(home, "data")

    def wait_for(self, predicate, timeout=20, message=""):
        # A view redrawn while it is being read leaves a stale element: read it again.
        return WebDriverWait(self.driver, timeout,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)).until(
            lambda d: predicate(), message)

    def text(self, css):
        # The rendered text as the page sees it (the driver's own element text leaves out some
        # containers' children). Found and read in one script, so a view redrawn in between cannot
        # leave a stale element.
        text = self.driver.execute_script(
            "const el = document.querySelector(arguments[0]); return el ? el.innerText : null;", css)
        if text is None:
            raise NoSuchElementException(f"no element matches {css}")
        return text.strip()

    def open_new_vault(self, files=None):
        """Writes `files` (relative path: text) into a new folder "Notes" of the session's home and
        opens it as a vault; answers the folder. Callers wait for what their test needs shown."""
        vault = os.path.join(self.home, "Notes")
        for rel, text in (files or {}).items():
            path = os.path.join(vault, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        os.makedirs(vault, exist_ok=True)
        self.open_folder_as_vault(vault)
        return vault

    def create_vault(self, folder):
        """Creates a vault in `folder` from the picker the window shows at first."""
        d = self.driver
        self.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed(), message="no vault picker")
        d.find_element(By.ID, "vault-path").send_keys(folder)
        d.find_element(By.ID, "vault-create").click()

    def open_folder_as_vault(self, folder):
        """Opens an existing folder as a vault from the picker the window shows at first."""
        d = self.driver
        self.wait_for(lambda: d.find_element(By.ID, "vault-path").is_displayed())
        d.find_element(By.ID, "vault-path").send_keys(folder)
        d.find_element(By.ID, "vault-open-folder").click()

    def open_note(self, rel_path):
        """Opens a note listed in the tree and waits until the editor holds it."""
        self.driver.execute_script(
            "document.querySelector(`.tree-note[data-path=\"${arguments[0]}\"] .tree-open`).click();", rel_path)
        self.wait_for(lambda: self.text("#note-path") == rel_path)

    def run_from_palette(self, words, command):
        """Types `words` into the palette and runs `command` once it is the chosen entry."""
        d = self.driver
        ActionChains(d).key_down(Keys.CONTROL).send_keys("k").key_up(Keys.CONTROL).perform()
        self.wait_for(lambda: d.find_element(By.ID, "switcher").is_displayed())
        ActionChains(d).send_keys(words).perform()
        self.wait_for(lambda: d.find_elements(
            By.CSS_SELECTOR, f'#switcher-list li.chosen .switcher-command[data-command="{command}"]'),
            message=f"the palette did not offer {command} for {words!r}")
        ActionChains(d).send_keys(Keys.ENTER).perform()

    def config_text(self):
        """The settings file as it is on disk now ("" before the program has written one)."""
        try:
            with open(self.config, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def read_log(self):
        """The program's log files so far, joined."""
        return program_log(self.home)

    def invoke(self, name, args=None):
        """Calls a command through the page's own bridge and answers its reply (or raises its error)."""
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.tovel.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));",
            name, args or {})
        if not result["ok"]:
            raise RuntimeError(f"{name} failed: {result['error']}")
        return result["value"]

    def close_program(self, timeout=20):
        """Quits the program as the desktop asks it to (a termination request, which the program routes
        through its window's own closing path, where the window's size and place are kept) and waits
        until it has ended. Ending the driver's session alone takes the window away without that path."""
        self._end_program(signal.SIGTERM, timeout)

    def kill_program(self, timeout=20):
        """Kills the program outright (as a crash or a power cut would end it: nothing of its own runs
        after) and waits until it has ended."""
        self._end_program(signal.SIGKILL, timeout)

    def _end_program(self, sig, timeout):
        program = _programs_of(self.driver)
        if len(program) != 1:
            raise AssertionError(f"the driver runs {program}, not one program")
        os.kill(program[0], sig)
        if not _ended(program, timeout):
            raise AssertionError("the program did not end after it was asked to quit")


def _programs_of(driver):
    """The program processes the driver started (none once they have ended)."""
    driver_pid = driver.service.process.pid
    try:
        with open(f"/proc/{driver_pid}/task/{driver_pid}/children", encoding="ascii") as f:
            children = [int(pid) for pid in f.read().split()]
    except OSError:
        return []
    return [pid for pid in children if _command_name(pid) == "tovel"]


def _ended(pids, timeout):
    """Whether every process in `pids` ended within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while any(_running(pid) for pid in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def _command_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


def _running(pid):
    """Whether the process is there and not yet a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _current_url(driver):
    try:
        return driver.current_url
    except WebDriverException:
        return ""


def program_log(home):
    """The log files of the program run with `home` (see program_environment), joined in order."""
    folder = os.path.join(home, "state")
    text = ""
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if name.endswith(".log"):
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
    return text


def program_environment(home):
    """The program's folders, all inside `home`."""
    return {
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "xdg-config"),
        "XDG_DATA_HOME": os.path.join(home, "xdg-data"),
        "XDG_STATE_HOME": os.path.join(home, "xdg-state"),
        "XDG_CACHE_HOME": os.path.join(home, "xdg-cache"),
        "TOVEL_CONFIG": os.path.join(home, "config", "config.toml"),
        "TOVEL_DATA": os.path.join(home, "data"),
        "TOVEL_STATE": os.path.join(home, "state"),
        # TOVEL_E2E_LOG=debug keeps a failing run's whole story in the program's log.
        "TOVEL_LOG": os.environ.get("TOVEL_E2E_LOG", "info"),
    }


@contextmanager
def tovel_session(binary, home=None, env=None):
    """A session of the program in `home` (a new temporary folder when none is given; a given one is
    kept, so a second session can start where the first one left off). `env` adds variables to the
    program's environment (for instance ALSA_CONFIG_PATH for a test's own sound device)."""
    keep = home is not None
    home = home or tempfile.mkdtemp(prefix="tovel-e2e-")
    env = {**program_environment(home), **(env or {})}
    options = Options()
    options.binary_location = binary
    options.add_argument("--automation")
    # The driver checks the name the program gives its automation session.
    options.set_capability("browserName", "tovel")
    # The driver starts the program with its own environment, so the folders go through ours.
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    try:
        driver = webdriver.WebKitGTK(executable_path=shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver",
                                     options=options, service_log_path=os.path.join(home, "driver.log"))
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    driver.set_script_timeout(30)
    failed = False
    try:
        # The program loads its own page once its setup step is done; wait for that load rather than
        # racing it with a navigation of the test's.
        session = Session(driver, home)
        session.wait_for(lambda: _current_url(driver).startswith("tovel://localhost/"),
                         message="the program's page never loaded")
        yield session
    except BaseException:
        failed = True
        # What the window showed when a step failed, for the person reading the failure.
        out = os.environ.get("TOVEL_E2E_ARTIFACTS")
        if out:
            os.makedirs(out, exist_ok=True)
            stamp = str(int(time.time() * 1000))
            try:
                driver.save_screenshot(os.path.join(out, f"failure-{stamp}.png"))
                with open(os.path.join(out, f"failure-{stamp}.txt"), "w", encoding="utf-8") as f:
                    f.write(driver.find_element(By.TAG_NAME, "body").text)
            except WebDriverException:
                pass
        raise
    finally:
        program = _programs_of(driver)
        try:
            # Ending the session closes the program's only window; the driver may then find no
            # window to answer for, which is the end we asked for.
            driver.quit()
        except WebDriverException:
            pass
        finally:
            # A next session in the same home meets the instance lock until this program is gone.
            # The driver does not always end the program it started, so one still running is asked
            # to quit as the desktop would ask it.
            ended = _ended(program, 5)
            if not ended:
                for pid in program:
                    if _running(pid):
                        os.kill(pid, signal.SIGTERM)
                ended = _ended(program, 20)
            if not keep:
                shutil.rmtree(home, ignore_errors=True)
        if not ended and not failed:
            raise AssertionError(f"the program {program} did not end after its session, nor when asked to quit")
