"""The Debian package: built by CPack from this build, its contents, dependencies and checkers, and
the program it installs answering from an unpacked copy."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from tovel_driver import tovel_session  # noqa: E402

BUILD = os.environ["TOVEL_BUILD_DIR"]
VERSION = os.environ["TOVEL_VERSION"]
DESKTOP_ID = "app.tovel.Tovel"


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def owner_package(path):
    """The installed package that holds a library file (dpkg knows it under /lib or /usr/lib)."""
    real = os.path.realpath(path)
    for candidate in (path, real, real.removeprefix("/usr"), "/usr" + path):
        found = run("dpkg", "-S", candidate)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    return None


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tovel-package-")
        built = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.tmp, "-G", "DEB")
        if built.returncode != 0:
            raise RuntimeError("cpack failed: " + built.stdout + built.stderr)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        cls.deb = os.path.join(cls.tmp, f"tovel_{VERSION}_{arch}.deb")
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        listing = run("dpkg-deb", "-c", cls.deb, check=True).stdout.splitlines()
        # Lines end with the path as "./usr/bin/tovel"; directories end with "/".
        cls.paths = {line.split()[-1][1:] for line in listing if not line.endswith("/")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_installs_the_program_and_its_desktop_files_under_usr_only(self):
        expected = {
            "/usr/bin/tovel",
            f"/usr/share/applications/{DESKTOP_ID}.desktop",
            f"/usr/share/metainfo/{DESKTOP_ID}.metainfo.xml",
            f"/usr/share/icons/hicolor/scalable/apps/{DESKTOP_ID}.svg",
            "/usr/share/man/man1/tovel.1.gz",
            "/usr/share/doc/tovel/copyright",
            "/usr/share/doc/tovel/changelog.gz",
            "/usr/lib/mozilla/native-messaging-hosts/app.tovel.clipper.json",
            "/usr/lib/tovel/web-extensions/tovel-web-extension.so",
        }
        expected |= {f"/usr/share/icons/hicolor/{n}x{n}/apps/{DESKTOP_ID}.png" for n in (16, 24, 32, 48, 64, 128, 256, 512)}
        self.assertEqual(self.paths, expected)
        with open(os.path.join(self.root, "usr/share/icons/hicolor/48x48/apps", DESKTOP_ID + ".png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(self.root, "usr/lib/mozilla/native-messaging-hosts/app.tovel.clipper.json")) as f:
            self.assertIn('"path": "/usr/bin/tovel"', f.read())

    def test_depends_on_the_package_of_every_library_the_program_links(self):
        depends = run("dpkg-deb", "-f", self.deb, "Depends", check=True).stdout
        named = {entry.split()[0] for entry in depends.split(",") if entry.strip()}
        dynamic = run("readelf", "-d", os.path.join(self.root, "usr/bin/tovel"), check=True).stdout
        needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        cache = run("ldconfig", "-p", check=True).stdout
        for soname in needed:
            path = next(line.split("=> ")[1] for line in cache.splitlines()
                        if line.strip().startswith(soname + " ") and "x86-64" in line)
            self.assertIn(owner_package(path), named, soname)
        self.assertFalse([n for n in named if "whisper" in n or "ggml" in n])  # linked statically

    def test_the_desktop_checkers_accept_the_installed_files(self):
        desktop = run("desktop-file-validate", os.path.join(self.root, "usr/share/applications", DESKTOP_ID + ".desktop"))
        self.assertEqual(desktop.returncode, 0, desktop.stdout + desktop.stderr)
        metainfo = run("appstreamcli", "validate", "--no-net", "--explain",
                       os.path.join(self.root, "usr/share/metainfo", DESKTOP_ID + ".metainfo.xml"))
        self.assertEqual(metainfo.returncode, 0, metainfo.stdout + metainfo.stderr)
        lint = run("lintian", "--fail-on", "error", self.deb)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        print(lint.stdout, end="")  # the warnings lintian keeps, for the record

    def test_the_program_answers_its_command_line(self):
        program = os.path.join(self.root, "usr/bin/tovel")
        self.assertEqual(run(program, "--version").stdout, f"tovel {VERSION}\n")
        usage = run(program, "doctor", "--help")
        self.assertEqual(usage.returncode, 0)
        self.assertTrue(usage.stdout.startswith("tovel doctor:"), usage.stdout)

    def test_the_program_shows_its_window_and_answers_the_page(self):
        with tovel_session(os.path.join(self.root, "usr/bin/tovel")) as s:
            s.wait_for(lambda: s.text("#version") == VERSION, message="the version never showed")
            # The web process found the module the package installs beside the program.
            self.assertEqual(s.driver.execute_script("return typeof window.__TOVEL_RELEASE_MEMORY__;"), "function")


if __name__ == "__main__":
    unittest.main(verbosity=2)
