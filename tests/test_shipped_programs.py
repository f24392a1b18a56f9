"""The programs a user builds and installs carry no test hook. The words
that switch a hook on (its environment variables) and the test bridge's
routes are in the desktop test program alone, which the tests drive;
`bramblecotd` and `bramblecot-desktop` hold none of them, and
`cmake --install` installs the desktop program without the test program.
Likewise the hosts file's copy program: only its test build takes any path
and can be stopped at a step of its write."""

import os
import re
import subprocess
import tempfile
import unittest

import harness

BUILD = os.environ.get("BRAMBLECOT_BUILD_DIR", os.path.join(harness.REPO, "build"))
SHIPPED_DESKTOP = os.environ.get("BRAMBLECOT_SHIPPED_DESKTOP", os.path.join(BUILD, "desktop", "bramblecot-desktop"))

# What the test program's hooks are reached by: the environment variables
# that switch them on and the routes only the test bridge serves.
HOOK_WORDS = [
    "BRAMBLECOT_TEST_BRIDGE",
    "BRAMBLECOT_TEST_PAGE_SCRIPT",
    "BRAMBLECOT_TEST_UPDATE_ENDPOINT",
    "BRAMBLECOT_TEST_UPDATE_PUBLIC_KEY",
    "/shell-calls",
    "/invoke",
]


COPY = os.path.join(BUILD, "libexec", "bramblecot", "bramblecot-hosts-copy")
COPY_TEST = os.path.join(BUILD, "hosts-copy", "bramblecot-hosts-copy-test")
# What the copy program's test build alone holds: its hook's variable, and
# the usage that names any path.
COPY_HOOK_WORDS = ["BRAMBLECOT_HOSTS_COPY_KILL_AFTER", "PATH is any absolute path"]


SOURCE_FILE = re.compile(r"\.(h|hh|hpp|ipp|c|cc|cpp|tcc)(:\d+)?$")


def strings(path):
    """The printable strings of a whole program file, one per line."""
    r = subprocess.run(["strings", "-a", path], capture_output=True, text=True, errors="replace", check=True)
    return r.stdout.splitlines()


def hook_words_in(path):
    """The hook words in a program file, and every string there that
    names a test variable."""
    found = set()
    for line in strings(path):
        # Source file names (a sanitized build keeps them, for its reports)
        # are no hook, although ".../bits/invoke.h" holds a route's word.
        if SOURCE_FILE.search(line):
            continue
        found.update(word for word in HOOK_WORDS if word in line)
        if "BRAMBLECOT_TEST_" in line:
            found.add(line)
    return sorted(found)


class ShippedPrograms(unittest.TestCase):
    def test_the_test_program_alone_holds_the_hooks(self):
        # The list is checked against the program that has the hooks, so a
        # renamed hook cannot leave it checking nothing.
        self.assertLessEqual(set(HOOK_WORDS), set(hook_words_in(harness.DESKTOP)))
        for program in (harness.BRAMBLECOTD, SHIPPED_DESKTOP):
            with self.subTest(program=os.path.basename(program)):
                self.assertEqual(hook_words_in(program), [])

    def test_the_copy_programs_test_build_alone_holds_its_hook(self):
        def words(path):
            text = "\n".join(strings(path))
            return [word for word in COPY_HOOK_WORDS if word in text]
        self.assertEqual(words(COPY_TEST), COPY_HOOK_WORDS)
        for program in (COPY, harness.BRAMBLECOTD, SHIPPED_DESKTOP):
            with self.subTest(program=os.path.basename(program)):
                self.assertEqual(words(program), [])

    def test_install_puts_the_shipped_desktop_program_alone_in_place(self):
        with tempfile.TemporaryDirectory(prefix="bc-install-") as root:
            subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr/local"], check=True, capture_output=True,
                           env=dict(os.environ, DESTDIR=root))
            programs = os.path.join(root, "usr", "local", "bin")
            self.assertEqual(os.listdir(programs), ["bramblecot-desktop"])
            installed = os.path.join(programs, "bramblecot-desktop")
            self.assertEqual(hook_words_in(installed), [])
            installed_files = [name for _, _, names in os.walk(root) for name in names]
            self.assertFalse([n for n in installed_files if "test" in n], installed_files)


if __name__ == "__main__":
    unittest.main()
