"""The headless host itself: start-up failures, stopping on SIGINT and
SIGTERM, the data directory from the environment and the runtime sized by
the process's CPU affinity."""

import os
import signal
import stat
import time
import unittest

import harness


def run_failing(env_changes, prepare=None):
    """Runs the host on a fresh root that `prepare` may spoil; returns the
    completed process (it must end on its own)."""
    with harness.Host() as host:
        host.write_config()
        if prepare:
            prepare(host)
        env = host.env()
        env.update(env_changes(host) if callable(env_changes) else env_changes)
        return host.run_to_end(env)


class StartFailures(unittest.TestCase):
    def test_data_directory_that_cannot_be_created(self):
        def env(host):
            blocker = os.path.join(host.root, "not-a-dir")
            open(blocker, "w").close()
            return {"XDG_DATA_HOME": blocker}
        r = run_failing(env)
        harness.assert_start_failure(self, r, "cannot create data dir ")
        self.assertIn("not-a-dir/bramblecot", r.stderr.decode())

    def test_invalid_configuration(self):
        def spoil(host):
            with open(os.path.join(host.data_dir, "config.json"), "w") as f:
                f.write('{"settings": {"http_port": "eighty"}}')
        r = run_failing({}, spoil)
        path = "xdg/bramblecot/config.json"
        harness.assert_start_failure(self, r, "invalid config ")
        first = r.stderr.decode()
        # The whole chain: the context, then the reader's own message.
        self.assertIn(path + ": ", first)

    def test_unreadable_configuration_is_not_replaced(self):
        def spoil(host):
            config = os.path.join(host.data_dir, "config.json")
            os.remove(config)
            os.mkdir(config)  # exists, but cannot be read as a file
        r = run_failing({}, spoil)
        harness.assert_start_failure(self, r, "cannot read ")


class Lifecycle(unittest.TestCase):
    def test_stops_with_exit_code_zero_on_sigint_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                with harness.Host() as host:
                    host.start()
                    self.assertEqual(host.stop(sig), 0, host.log())

    def test_proxy_disabled_opens_no_listener(self):
        with harness.Host(settings={"proxy_enabled": False}) as host:
            host.spawn()
            # Started once the authority exists; give the services a moment.
            harness.wait_until(lambda: os.path.exists(host.ca_cert) or host.proc.poll() is not None,
                               "the authority", timeout=20)
            time.sleep(1)
            self.assertIsNone(host.proc.poll(), host.log())
            for port in (host.requested_http, host.requested_https):
                with self.assertRaises(ConnectionRefusedError):
                    harness.socket.create_connection(("127.0.0.1", port), timeout=5).close()
            self.assertNotIn("proxy: http=", host.log())
            self.assertEqual(host.stop(), 0)

    def test_data_directory_follows_the_environment(self):
        with harness.Host() as host:
            # No config.json: the defaults are used; then only HOME is set,
            # so the data goes to HOME/.local/share/bramblecot.
            os.makedirs(os.path.join(host.root, "home"))
            open(host.hosts_file, "w").close()
            env = host.env()
            del env["XDG_DATA_HOME"]
            host.env = lambda: env
            # Default ports would be 80/443: give the defaults a config of
            # high ports in the place the host is expected to read it from.
            data = os.path.join(host.root, "home", ".local", "share", "bramblecot")
            host.data_dir = data
            host.start(write_config=True)
            self.assertTrue(host.ca_cert.startswith(data + "/"))
            self.assertTrue(os.path.isfile(host.ca_cert), host.log())
            self.assertEqual(stat.S_IMODE(os.stat(host.ca_key).st_mode) & 0o077, 0)
            self.assertFalse(os.path.exists(os.path.join(host.root, "xdg")))
            self.assertEqual(host.stop(), 0)

    def test_log_filter_from_the_environment(self):
        with harness.Host(extra_env={"BRAMBLECOT_LOG": "warn,bramblecot_core::proxy=debug"}) as host:
            host.start()
            harness.raw_exchange(host.https_port, b"plain text on the TLS port\r\n\r\n", timeout=3)
            harness.wait_until(lambda: "tls handshake from 127.0.0.1:" in host.log(), "the handshake line")
            self.assertIn("DEBUG bramblecot_core::proxy: tls handshake from 127.0.0.1:", host.log())
            self.assertEqual(host.stop(), 0)

    def test_stop_signals_are_honoured_while_the_start_cannot_finish(self):
        # A first start writes config.json through config.json.tmp; a FIFO
        # in that place holds the start in its open() for as long as no
        # reader comes, which stands for any start-up that hangs.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name), harness.Host() as host:
                host.write_config()
                os.remove(os.path.join(host.data_dir, "config.json"))
                os.mkfifo(os.path.join(host.data_dir, "config.json.tmp"))
                host.spawn(write_config=False)
                # Wait until the host is inside its start-up.
                harness.wait_until(lambda: os.path.exists(host.ca_cert), "the start-up", timeout=20)
                time.sleep(0.3)
                self.assertIsNone(host.proc.poll(), host.log())
                started = time.monotonic()
                self.assertEqual(host.stop(sig), 0, host.log())
                self.assertLess(time.monotonic() - started, 10)

    @unittest.skipUnless(len(os.sched_getaffinity(0)) >= 4, "needs four CPUs")
    def test_runtime_threads_follow_the_cpu_affinity(self):
        cpus = sorted(os.sched_getaffinity(0))

        def threads(cpu_list):
            with harness.Host(taskset=cpu_list) as host:
                host.start()
                # The host reaches its steady set of threads once it serves.
                harness.request(host.http_port, "nope.test")
                time.sleep(0.2)
                n = len(os.listdir(f"/proc/{host.proc.pid}/task"))
                self.assertEqual(host.stop(), 0)
                return n

        one = threads(str(cpus[0]))
        four = threads(",".join(str(c) for c in cpus[:4]))
        self.assertEqual(four - one, 3)


def project_text(url, port):
    return f"services:\n  web:\n    target: {port}\n    endpoints:\n      - url: {url}\n"


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


class ProjectFiles(unittest.TestCase):
    def wait_for_status(self, host, name, status, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            got = harness.request(host.http_port, name).status
            if got == status or time.monotonic() > deadline:
                return got
            time.sleep(0.1)

    def test_linked_project_is_served_and_followed_when_it_changes(self):
        with harness.EchoUpstream() as echo, harness.Host() as host:
            project = os.path.join(host.root, "site")
            os.makedirs(project)
            write_atomically(os.path.join(project, "bramblecot.yml"), project_text("site", echo.port))
            host.links = [project]
            host.start()

            r = harness.request(host.http_port, "site.local", "/from-file")
            self.assertEqual(r.status, 200, host.log())
            self.assertEqual(r.json()["path"], "/from-file")

            # The watcher notices the edit and the routes follow.
            write_atomically(os.path.join(project, "bramblecot.yml"), project_text("moved", echo.port))
            self.assertEqual(self.wait_for_status(host, "moved.local", 200), 200, host.log())
            self.assertEqual(harness.request(host.http_port, "site.local").status, 404)
            self.assertIn("project files changed", host.log())
            self.assertEqual(host.stop(), 0)

    def test_fifo_named_like_a_project_file_is_reported_and_never_blocks(self):
        with harness.EchoUpstream() as echo, harness.Host() as host:
            projects = os.path.join(host.data_dir, "projects")
            os.makedirs(projects)
            write_atomically(os.path.join(projects, "a.yml"), project_text("alpha", echo.port))
            os.mkfifo(os.path.join(projects, "pipe.yml"))
            host.start()
            self.assertIn("projects/pipe.yml: not a regular file", host.log())
            self.assertEqual(harness.request(host.http_port, "alpha.local").status, 200, host.log())
            # One appearing later does not hold the watcher's reload either:
            # the next change is still followed.
            os.mkfifo(os.path.join(projects, "later.yml"))
            write_atomically(os.path.join(projects, "a.yml"), project_text("beta", echo.port))
            self.assertEqual(self.wait_for_status(host, "beta.local", 200), 200, host.log())
            self.assertIn("projects/later.yml: not a regular file", host.log())
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
