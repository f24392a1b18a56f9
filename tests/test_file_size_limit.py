"""A limit on file sizes (RLIMIT_FSIZE, set on the running program from
outside with prlimit) ends the write that meets it, never the program: the
hosts sync and every configuration save answer "File too large", leave
the file they wrote as it was with no copy beside it, and work again once
the limit is raised. The programs' children start with SIGXFSZ as the
program itself started."""

import json
import os
import re
import signal
import subprocess
import unittest

import harness

TOO_LARGE = "File too large (os error 27)"
# The temporary names of a save, and of the hosts file's copy.
SAVE_TEMP = re.compile(r"^\.(.+)\.[A-Za-z0-9]{6}\.tmp$")
HOSTS_COPY = re.compile(r"^\.hosts\.bramblecot-[A-Za-z0-9]{6}$")
USER_LINES = "127.0.0.1 localhost\n::1 localhost\n"
# An ordinary user of no account.
USER = 54321


def limit_file_size(pid, limit):
    """Sets the soft limit on file sizes of the running process `pid`
    (None: no limit)."""
    value = "unlimited" if limit is None else str(limit)
    subprocess.run(["prlimit", "--pid", str(pid), f"--fsize={value}:"], check=True)


def temporary_files(folder):
    return sorted(n for n in os.listdir(folder) if SAVE_TEMP.match(n) or HOSTS_COPY.match(n))


def add_domains_until_refused(add, prefix, most=200):
    """Adds domains with `add(name)` (True when confirmed) until one is
    refused; answers the confirmed names and the refused one."""
    confirmed = []
    for i in range(most):
        name = f"{prefix}{i}.test"
        if not add(name):
            return confirmed, name
        confirmed.append(name)
    raise AssertionError(f"{most} domains added under the limit")


def sigxfsz_ignored(pid):
    return signal.SIGXFSZ in harness.signal_set(pid, "SigIgn")


class HostUnderAFileSizeLimit(unittest.TestCase):
    def hosts_sync_under_limit(self, host, folder):
        """Runs the sync under a limit smaller than the new text; answers
        the error text."""
        limit_file_size(host.proc.pid, len(USER_LINES) + 40)
        r = host.api("POST", "/v1/hosts/sync")
        self.assertNotEqual(r.status, 200, r.body)
        error = r.json()["error"]
        self.assertIsNone(host.proc.poll(), host.log())
        with open(host.hosts_file) as f:
            self.assertEqual(f.read(), USER_LINES)
        self.assertEqual(temporary_files(folder), [])
        self.assertEqual(host.api("GET", "/v1/ping").status, 200)
        limit_file_size(host.proc.pid, None)
        r = host.api("POST", "/v1/hosts/sync")
        self.assertEqual(r.status, 200, r.body)
        with open(host.hosts_file) as f:
            self.assertIn("127.0.0.1 shop.test\n", f.read())
        return error

    def test_a_hosts_sync_replacing_the_file_whole_fails_and_the_host_serves_on(self):
        with harness.Host(domains=[harness.domain("shop.test", 3000)]) as host:
            host.write_config()
            with open(host.hosts_file, "w") as f:
                f.write(USER_LINES)
            host.start()
            host.wait_for_api()
            error = self.hosts_sync_under_limit(host, host.root)
            self.assertEqual(error, f"could not update `{host.hosts_file}`: {TOO_LARGE}")
            self.assertEqual(host.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the folder to another user")
    def test_a_hosts_sync_in_place_fails_and_leaves_the_file_as_it_was(self):
        # A file anyone may write, in a folder of another user's that the
        # host may not write: it is written in place.
        with harness.Host(domains=[harness.domain("shop.test", 3000)],
                          argv_prefix=["setpriv", "--bounding-set=-dac_override"]) as host:
            host.hosts_file_written_in_place(USER_LINES)
            before = os.stat(host.hosts_file)
            host.start()
            host.wait_for_api()
            error = self.hosts_sync_under_limit(host, os.path.dirname(host.hosts_file))
            self.assertEqual(error, f"could not update `{host.hosts_file}`: {TOO_LARGE}")
            self.assertEqual(os.stat(host.hosts_file).st_ino, before.st_ino)
            self.assertEqual(host.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the host as another user")
    def test_an_in_place_sync_under_a_limit_below_the_files_size_says_only_what_failed(self):
        # An ordinary user's host; the hosts file anyone may write, in a
        # folder the user may not write, already holds a block; one domain
        # more makes the text longer; files may not grow to the size the
        # file already has. The write stops at the limit, and the bytes it
        # changed go back; those past the limit it never touched.
        old = USER_LINES + "# >>> bramblecot (managed, do not edit) >>>\n" \
                           "127.0.0.1 shop.test\n::1 shop.test\n# <<< bramblecot <<<\n"
        with harness.Host(domains=[harness.domain("shop.test", 3000), harness.domain("more.test", 3000)],
                          argv_prefix=harness.as_user(USER)) as host:
            host.write_config()
            harness.own_all(host.root, USER)
            host.hosts_file_written_in_place(old)
            before = os.stat(host.hosts_file)
            host.start(write_config=False)
            host.wait_for_api()
            subprocess.run([*harness.as_user(USER), "prlimit", "--pid", str(host.proc.pid),
                            f"--fsize={len(old) - 10}:"], check=True)
            r = host.api("POST", "/v1/hosts/sync")
            self.assertNotEqual(r.status, 200, r.body)
            self.assertEqual(r.json()["error"], f"could not update `{host.hosts_file}`: {TOO_LARGE}")
            with open(host.hosts_file) as f:
                self.assertEqual(f.read(), old)
            after = os.stat(host.hosts_file)
            self.assertEqual((after.st_ino, after.st_uid, after.st_mode), (before.st_ino, before.st_uid, before.st_mode))
            self.assertEqual(os.listdir(os.path.dirname(host.hosts_file)), ["hosts"])
            self.assertIsNone(host.proc.poll(), host.log())
            self.assertEqual(host.stop(), 0)

    def test_configuration_saves_are_refused_and_nothing_is_lost(self):
        with harness.Host() as host:
            host.start()
            host.wait_for_api()
            with open(host.daemon_json, "rb") as f:
                published = f.read()
            config = os.path.join(host.data_dir, "config.json")
            limit_file_size(host.proc.pid, os.path.getsize(config) + 3000)

            def add(name):
                r = host.api("POST", "/v1/domains", {"host": name, "target": "3000"})
                if r.status == 201:
                    return True
                self.refused = r
                return False

            confirmed, refused = add_domains_until_refused(add, "limited")
            self.assertGreater(len(confirmed), 2)
            self.assertIn(TOO_LARGE, self.refused.json()["error"])
            self.assertIsNone(host.proc.poll(), host.log())
            with open(config) as f:
                stored = [d["host"] for d in json.load(f)["domains"]]  # whole, never cut
            self.assertEqual(stored, confirmed)
            self.assertEqual(temporary_files(host.data_dir), [])
            with open(host.daemon_json, "rb") as f:
                self.assertEqual(f.read(), published)
            # It serves on. The refused change stays in memory, as every
            # change whose save failed does, but nothing was told of it: the
            # proxy does not serve it.
            self.assertEqual([d["host"] for d in host.api("GET", "/v1/domains").json()], confirmed + [refused])
            self.assertEqual(harness.request(host.http_port, refused).status, 404)

            limit_file_size(host.proc.pid, None)
            r = host.api("POST", "/v1/domains", {"host": "after.test", "target": "3000"})
            self.assertEqual(r.status, 201, r.body)
            with open(config) as f:
                self.assertEqual([d["host"] for d in json.load(f)["domains"]], confirmed + [refused, "after.test"])
            self.assertEqual(host.stop(), 0)
            self.assertFalse(os.path.exists(host.daemon_json))


@unittest.skipUnless(os.path.exists(harness.DESKTOP), "the desktop test program is not built")
class DesktopUnderAFileSizeLimit(unittest.TestCase):
    def test_saves_and_the_hosts_sync_are_refused_through_the_bridge_and_it_serves_on(self):
        with harness.Desktop() as app:
            app.write_config()
            with open(app.hosts_file, "w") as f:
                f.write(USER_LINES)
            app.start()
            config = os.path.join(app.data_dir, "config.json")
            limit_file_size(app.proc.pid, os.path.getsize(config) + 3000)

            def add(name):
                answer = app.invoke("add_domain", {"host": name, "target": "3000"})
                if answer["ok"]:
                    return True
                self.refused = answer["error"]
                return False

            confirmed, refused = add_domains_until_refused(add, "desk")
            self.assertIn(TOO_LARGE, self.refused)
            self.assertIsNone(app.proc.poll(), app.log())
            with open(config) as f:
                self.assertEqual([d["host"] for d in json.load(f)["domains"]], confirmed)
            self.assertEqual(temporary_files(app.data_dir), [])

            # The hosts text with every confirmed name is larger than the
            # limit now in force.
            limit_file_size(app.proc.pid, len(USER_LINES) + 40)
            self.assertEqual(app.error("sync_hosts"), f"could not update `{app.hosts_file}`: {TOO_LARGE}")
            with open(app.hosts_file) as f:
                self.assertEqual(f.read(), USER_LINES)
            self.assertEqual(temporary_files(app.root), [])
            self.assertEqual([d["host"] for d in app.value("list_domains")], confirmed + [refused])

            limit_file_size(app.proc.pid, None)
            app.value("add_domain", {"host": "after.test", "target": "3000"})
            with open(config) as f:
                self.assertEqual([d["host"] for d in json.load(f)["domains"]], confirmed + [refused, "after.test"])
            self.assertIn(f"updated ({len(confirmed) + 2} entries)", app.value("sync_hosts"))
            self.assertEqual(app.stop(), 0)


class ChildrenStartWithTheProgramsOwnDisposition(unittest.TestCase):
    """The host ignores SIGXFSZ; the programs it starts get it as the host
    itself started: a tunnel client that writes past a limit on file sizes
    ends as it would without us."""

    def test_a_tunnel_client_gets_sigxfsz_as_the_host_started(self):
        # Python ignores SIGXFSZ from its start, and a program it executes
        # keeps it ignored; the harness starts the host with it at its
        # default.
        keep_ignored = ["python3", "-c", "import os, sys; os.execv(sys.argv[1], sys.argv[1:])"]
        for prefix, started_ignored in (([], False), (keep_ignored, True)):
            with self.subTest(started_ignored=started_ignored), harness.FakeCloudflared() as fake, \
                    harness.Host(tunnels=[harness.quick_tunnel("web", 4000, autostart=True)], extra_env=fake.env(),
                                 argv_prefix=prefix) as host:
                host.start()
                client = fake.wait_for_runs(1)[0]["pid"]
                self.assertTrue(sigxfsz_ignored(host.proc.pid))
                self.assertEqual(sigxfsz_ignored(client), started_ignored)
                self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
