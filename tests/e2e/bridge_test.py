"""End to end: the command bridge answers only the program's own page, only POST, and refuses a body
larger than the command takes, all in the real window; the headless harness refuses what the window
refuses, in the same words."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tovel_driver import program_environment, tovel_session  # noqa: E402

BINARY = os.environ["TOVEL_BINARY"]
VERSION = os.environ["TOVEL_VERSION"]
INVOKE = os.environ["TOVEL_INVOKE"]

# Sends one request from the current browsing context and answers its status and text, or the
# failure of the fetch itself (a refused cross-origin answer is unreadable to the caller).
FETCH = """
const done = arguments[arguments.length - 1];
const [url, init] = [arguments[0], arguments[1]];
fetch(url, init).then(
  r => r.text().then(t => done({status: r.status, text: t})),
  e => done({error: String(e)}));
"""


class BridgeTest(unittest.TestCase):
    def test_the_own_page_calls_by_post(self):
        with tovel_session(BINARY) as s:
            s.wait_for(lambda: s.text("#version") == VERSION)
            r = s.driver.execute_async_script(FETCH, "ipc://localhost/get_app_version",
                                              {"method": "POST", "headers": {"Content-Type": "text/plain"},
                                               "body": "{}"})
            self.assertEqual(r.get("status"), 200, r)
            self.assertEqual(r["text"], '"%s"' % VERSION)

    def test_other_methods_run_no_command(self):
        with tovel_session(BINARY) as s:
            s.wait_for(lambda: s.text("#version") == VERSION)
            for method in ("GET", "PUT", "DELETE"):
                r = s.driver.execute_async_script(FETCH, "ipc://localhost/get_app_version", {"method": method})
                self.assertEqual(r.get("status"), 405, (method, r))
                self.assertNotIn(VERSION, r.get("text", ""), method)

    def test_a_frame_of_another_origin_is_refused(self):
        with tovel_session(BINARY) as s:
            s.wait_for(lambda: s.text("#version") == VERSION)
            s.driver.execute_script(
                "const f = document.createElement('iframe');"
                "f.id = 'foreign'; f.setAttribute('sandbox', 'allow-scripts');"
                "f.srcdoc = '<p>elsewhere</p>'; document.body.appendChild(f);")
            s.wait_for(lambda: s.driver.execute_script(
                "const f = document.getElementById('foreign');"
                "return !!(f && f.contentDocument === null);"), message="the sandboxed frame never loaded")
            s.driver.switch_to.frame(s.driver.find_element("id", "foreign"))
            # Answers whether the bridge ran the command and let the frame read the answer.
            r = s.driver.execute_async_script(FETCH, "ipc://localhost/get_app_version",
                                              {"method": "POST", "headers": {"Content-Type": "text/plain"},
                                               "body": "{}"})
            s.driver.switch_to.default_content()
            self.assertNotEqual(r.get("status"), 200, r)
            self.assertNotIn(VERSION, r.get("text", ""), r)
            s.wait_for(lambda: "the call came from another origin" in s.read_log(),
                       message="the refusal was never logged")

    def test_a_body_past_the_commands_bound_is_refused_and_the_window_stays_live(self):
        with tovel_session(BINARY) as s:
            s.wait_for(lambda: s.text("#version") == VERSION)
            # get_app_version takes no argument: its bound is the framing alone.
            r = s.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "const big = 'x'.repeat(8 * 1024 * 1024);"
                "fetch('ipc://localhost/get_app_version', {method: 'POST', headers: {'Content-Type': 'text/plain'},"
                " body: JSON.stringify({pad: big})})"
                ".then(r => r.text().then(t => done({status: r.status, text: t})), e => done({error: String(e)}));")
            self.assertEqual(r.get("status"), 413, r)
            self.assertIn("bytes command get_app_version takes", r["text"])
            self.assertEqual(s.invoke("get_app_version"), VERSION)

    def test_a_long_note_reads_back_through_the_page_as_on_disk(self):
        # Past 64 KiB a note's text travels apart from the rest of the reply; below, inside the JSON.
        # Either way the page gets the same reply, character for character.
        line = 'a "quoted" \\ back-slashed line with caf\u00e9, \u23f1 and \U0001f600 {"k": 1}\n'
        notes = {"Long.md": line * 2000, "Short.md": line * 3, "Empty.md": ""}
        with tovel_session(BINARY) as s:
            s.open_new_vault(notes)
            s.wait_for(lambda: "Long" in s.text("#tree"))
            vault_id = s.invoke("list_vaults")[0]["id"]
            for rel, text in notes.items():
                reply = s.invoke("read_file", {"vaultId": vault_id, "relPath": rel})
                self.assertEqual(reply, {"source": text, "default_mode": None, "decodable": True, "writable": True}, rel)
            # A refusal still reaches the page as the core's error.
            result = s.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "window.tovel.invoke('read_file', arguments[0]).then(v => done({ok: true}), e => done({error: e}));",
                {"vaultId": vault_id, "relPath": "None.md"})
            self.assertEqual(result.get("error", {}).get("kind"), "NotFound", result)

    def test_the_harness_refuses_what_the_window_refuses(self):
        deep = "[" * 100000 + "]" * 100000
        cases = [
            ("graph_snapshot", '{"vaultId":"a","filters":{"include_tags":true,"include_tags":false}}',
             "duplicate field `include_tags`"),
            ("read_file", '{"vaultId":"a","relPath":' + deep + '}', "nesting deeper than 128 levels"),
            ("read_file", '{"vaultId":"a\x00","relPath":"a.md"}', "raw NUL byte at byte 14"),
            ("get_app_version", '{"pad":"' + "p" * 70000 + '"}', "bytes command get_app_version takes"),
        ]
        with tempfile.TemporaryDirectory() as home:
            env = {**os.environ, **program_environment(home)}
            lines = "".join('{"cmd":"%s","args":%s}\n' % (command, body) for command, body, _ in cases)
            run = subprocess.run([INVOKE], input=lines.encode(), capture_output=True, env=env, timeout=240)
        self.assertEqual(run.returncode, 0, run.stderr)
        answers = [a for a in map(json.loads, run.stdout.decode().splitlines()) if "event" not in a]
        self.assertEqual(len(answers), len(cases), answers)
        with tovel_session(BINARY) as s:
            s.wait_for(lambda: s.text("#version") == VERSION)
            for (command, body, says), answer in zip(cases, answers):
                r = s.driver.execute_async_script(FETCH, "ipc://localhost/" + command,
                                                  {"method": "POST", "headers": {"Content-Type": "application/json"},
                                                   "body": body})
                self.assertIn(r.get("status"), (400, 413), (command, r))
                refusal = json.loads(r["text"])
                self.assertIn(says, refusal, command)
                self.assertEqual(answer, {"cmd": command, "ok": False, "reply": refusal}, command)
            self.assertEqual(s.invoke("get_app_version"), VERSION)


if __name__ == "__main__":
    unittest.main(verbosity=2)
