"""The headless host itself: start-up failures, stopping on SIGINT and
SIGTERM, the data directory from the environment and the runtime sized by
the process's CPU affinity."""

import fcntl
import json
import os
import signal
import stat
import subprocess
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


def has_open(pid, path):
    """Whether the process `pid` has `path` open."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False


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


class HostsFileVariable(unittest.TestCase):
    """BRAMBLECOT_HOSTS_FILE names the hosts file to manage. A value that is
    not an absolute path must never fall back to /etc/hosts: both programs
    refuse to start, before they touch anything."""

    def test_a_value_that_is_not_an_absolute_path_is_refused_by_both_programs(self):
        programs = [("bramblecotd", harness.BRAMBLECOTD)]
        if os.path.exists(harness.DESKTOP):
            programs.append(("desktop", harness.DESKTOP))
        values = [("etc/hosts", "`etc/hosts`"), ("hosts", "`hosts`"), ("", "\\`\\`"), ("./hosts\n", "`./hosts\\n`")]
        for name, program in programs:
            for value, shown in values:
                with self.subTest(program=name, value=value), harness.Desktop() as host:
                    # A file the relative value would name from the working
                    # folder: it is not taken either.
                    os.makedirs(os.path.join(host.root, "etc"))
                    for path in ("hosts", "etc/hosts"):
                        with open(os.path.join(host.root, path), "w") as f:
                            f.write("127.0.0.1 localhost\n")
                    env = host.env()
                    env["BRAMBLECOT_HOSTS_FILE"] = value
                    env["XDG_RUNTIME_DIR"] = os.path.join(host.root, "run")
                    before = sorted(os.listdir(host.root))
                    r = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                       cwd=host.root)
                    harness.assert_start_failure(
                        self, r, f"BRAMBLECOT_HOSTS_FILE must be an absolute path, not {shown}")
                    self.assertEqual(r.stdout, b"")
                    # No data folder, runtime folder, bridge or home was made.
                    self.assertEqual(sorted(os.listdir(host.root)), before)
                    for path in ("hosts", "etc/hosts"):
                        with open(os.path.join(host.root, path)) as f:
                            self.assertEqual(f.read(), "127.0.0.1 localhost\n")


class DataFolder(unittest.TestCase):
    """What the data folder holds is trusted (config.json even names a
    program to run), so a folder that someone else can change is refused."""

    def test_a_folder_others_can_change_is_refused(self):
        def world_writable(host):
            os.chmod(host.data_dir, 0o777)
            return host.data_dir, f"other users can write to it (mode 0777); make it yours alone with " \
                                  f"`chmod 700 {host.data_dir}`"

        def link_to_world_writable(host):
            real = os.path.join(host.root, "shared")
            os.rename(host.data_dir, real)
            os.chmod(real, 0o1777)
            os.symlink(real, host.data_dir)
            return f"{host.data_dir} (a link to {real})", "other users can write to it (mode 1777)"

        def owned_by_another_user(host):
            os.chmod(host.data_dir, 0o700)
            os.chown(host.data_dir, 65534, 65534)
            return host.data_dir, f"it belongs to user 65534, not to user {os.getuid()}"

        cases = [world_writable, link_to_world_writable]
        if os.geteuid() == 0:
            cases.append(owned_by_another_user)
        for case in cases:
            with self.subTest(case.__name__), harness.Host() as host:
                # A program named in config.json, which a trusted folder's
                # core would run on the first look at the tunnel client.
                marker = os.path.join(host.root, "ran")
                program = os.path.join(host.root, "planted")
                with open(program, "w") as f:
                    f.write(f"#!/bin/sh\ntouch {marker}\n")
                os.chmod(program, 0o755)
                host.settings = {"cloudflared_path": program}
                host.write_config()
                shown, why = case(host)
                r = host.run_to_end()
                harness.assert_start_failure(self, r, f"unsafe data folder {shown}: {why}")
                self.assertFalse(os.path.exists(marker))
                self.assertFalse(os.path.exists(os.path.join(host.data_dir, "ca")))

    def test_links_planted_at_temporary_names_are_never_written_through(self):
        with harness.Host() as host:
            host.write_config()
            outside = os.path.join(host.root, "outside")
            with open(outside, "w") as f:
                f.write("not yours")
            os.makedirs(host.ca_dir, mode=0o700)
            names = ["config.json.tmp", "account.json.tmp", "daemon.json.tmp", "ca/bramblecot-ca.key.tmp",
                     "ca/bramblecot-ca.crt.tmp"]
            for name in names:
                os.symlink(outside, os.path.join(host.data_dir, name))
            host.start(write_config=False)
            host.wait_for_api()
            # A configuration change, an account change: each file is written.
            r = host.api("POST", "/v1/domains", {"host": "planted.test", "target": "3000"})
            self.assertEqual(r.status, 201, r.body)
            r = host.api("PUT", "/v1/account/api-base", {"base": "http://127.0.0.1:9"})
            self.assertEqual(r.status, 200, r.body)
            with open(outside) as f:
                self.assertEqual(f.read(), "not yours")
            for name in ["config.json", "account.json", "daemon.json", "ca/bramblecot-ca.key",
                         "ca/bramblecot-ca.crt"]:
                path = os.path.join(host.data_dir, name)
                self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode), name)
            for name in ["config.json", "account.json", "daemon.json", "ca/bramblecot-ca.key"]:
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(host.data_dir, name)).st_mode), 0o600, name)
            with open(os.path.join(host.data_dir, "account.json")) as f:
                self.assertEqual(json.load(f), {"api_base": "http://127.0.0.1:9"})
            # No temporary file is left beside them.
            leftovers = [n for n in os.listdir(host.data_dir) if n.startswith(".")]
            self.assertEqual(leftovers, [])
            self.assertEqual(host.stop(), 0)


class OneCorePerFolder(unittest.TestCase):
    def test_a_second_host_on_the_same_folder_leaves_the_first_alone(self):
        with harness.Host() as host:
            host.start()
            info = host.wait_for_api()
            with open(host.daemon_json, "rb") as f:
                published = f.read()
            with open(os.path.join(host.data_dir, "config.json"), "rb") as f:
                config = f.read()
            r = host.run_to_end()
            harness.assert_start_failure(
                self, r, f"Bramblecot (pid {host.proc.pid}) already runs on {host.data_dir}")
            self.assertEqual(r.stdout, b"")  # nothing started, nothing logged
            # The first host keeps its file, its ports and its configuration,
            # and still answers.
            with open(host.daemon_json, "rb") as f:
                self.assertEqual(f.read(), published)
            with open(os.path.join(host.data_dir, "config.json"), "rb") as f:
                self.assertEqual(f.read(), config)
            self.assertEqual(host.api("GET", "/v1/ping").status, 200)
            self.assertEqual(harness.request(host.http_port, "nope.test").status, 404)
            self.assertEqual(host.stop(), 0)
            self.assertFalse(os.path.exists(host.daemon_json))
            # The claim went with the first host: the folder is free again.
            host.start(write_config=False)
            self.assertEqual(host.wait_for_api()["pid"], host.proc.pid)
            self.assertNotEqual(host.api_info["port"], info["port"])
            self.assertEqual(host.stop(), 0)

    def test_a_claim_left_by_a_killed_host_does_not_hold_the_next(self):
        with harness.Host() as host:
            host.start()
            host.wait_for_api()
            host.stop(signal.SIGKILL)
            host.start(write_config=False)
            harness.wait_until(lambda: host.wait_for_api()["pid"] == host.proc.pid, "the new host's daemon.json")
            self.assertEqual(host.api("GET", "/v1/ping").status, 200)
            self.assertEqual(host.stop(), 0)

    def test_the_host_named_is_the_one_that_holds_the_claim_not_the_one_the_file_names(self):
        # A host writes its id into the lock file only once it holds the
        # lock; until then the file names the holder before, which may have
        # ended long ago.
        with harness.Host() as host:
            host.start()
            host.wait_for_api()
            with open(os.path.join(host.data_dir, "bramblecot.lock"), "w") as f:
                f.write(f"{harness.ended_pid()}\n")
            r = host.run_to_end()
            harness.assert_start_failure(
                self, r, f"Bramblecot (pid {host.proc.pid}) already runs on {host.data_dir}")
            self.assertEqual(host.api("GET", "/v1/ping").status, 200)
            self.assertEqual(host.stop(), 0)

    def test_two_hosts_started_at_once_one_serves_and_the_other_names_it(self):
        # Each pair starts right after the pair before ended, cleanly (the
        # lock file goes with it) or killed (the file stays, naming a process
        # that has ended): the one that loses names the one that serves,
        # never the one before.
        with harness.Host() as host:
            host.write_config()
            for i in range(10):
                with self.subTest(round=i):
                    pair = [subprocess.Popen([harness.BRAMBLECOTD], env=host.env(), stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=host.root)
                            for _ in range(2)]
                    try:
                        harness.wait_until(lambda: any(p.poll() is not None for p in pair), "one of the two to give way",
                                           timeout=30)
                        lost = next(p for p in pair if p.poll() is not None)
                        serves = next(p for p in pair if p is not lost)
                        err = lost.stderr.read().decode()
                        self.assertEqual(lost.returncode, 1, err)
                        self.assertEqual(err, f"Bramblecot failed to start: Bramblecot (pid {serves.pid}) "
                                              f"already runs on {host.data_dir}\n")
                        harness.wait_until(lambda: serves.poll() is None and os.path.exists(host.daemon_json) and
                                           json.load(open(host.daemon_json))["pid"] == serves.pid,
                                           "the other to serve")
                        if i % 2:
                            serves.kill()
                            serves.wait()
                        else:
                            serves.send_signal(signal.SIGTERM)
                            self.assertEqual(serves.wait(30), 0)
                    finally:
                        for p in pair:
                            if p.poll() is None:
                                p.kill()
                            p.wait()
                            p.stdout.close()
                            p.stderr.close()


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
            # The host opens its local API only once its services have
            # started, the listeners they would open among them.
            host.wait_for_api()
            proxy = host.api("GET", "/v1/proxy").json()
            self.assertEqual((proxy["running"], proxy["http_port"], proxy["https_port"]), (False, None, None), proxy)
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
        # The authority's folder lock, held here, keeps the start inside its
        # loading of the authority for as long as it is held, which stands
        # for any start-up that hangs.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name), harness.Host() as host:
                host.write_config()
                os.makedirs(host.ca_dir, mode=0o700)
                lock = os.path.join(host.ca_dir, "bramblecot-ca.lock")
                with open(lock, "w") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    host.spawn(write_config=False)
                    # Wait until the host waits for the lock.
                    harness.wait_until(lambda: has_open(host.proc.pid, lock), "the start-up", timeout=20)
                    time.sleep(0.3)
                    self.assertIsNone(host.proc.poll(), host.log())
                    started = time.monotonic()
                    self.assertEqual(host.stop(sig), 0, host.log())
                    self.assertLess(time.monotonic() - started, 10)

    def test_a_stop_signal_ignored_at_start_stays_ignored(self):
        # As `nohup` starts it: closing the terminal must not end the host,
        # while SIGTERM still runs its exit sequence.
        with harness.Host(argv_prefix=["nohup"]) as host:
            host.start()
            host.wait_for_api()
            self.assertIn(signal.SIGHUP, host.signals("SigIgn"))
            self.assertIn(signal.SIGTERM, host.signals("SigCgt"))
            host.proc.send_signal(signal.SIGHUP)
            self.assertEqual(host.api("GET", "/v1/ping").status, 200)
            time.sleep(0.5)
            self.assertIsNone(host.proc.poll(), host.log())
            self.assertIn(signal.SIGHUP, host.signals("SigIgn"))
            self.assertEqual(host.stop(signal.SIGTERM), 0, host.log())
            self.assertFalse(os.path.exists(host.daemon_json))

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


class Arguments(unittest.TestCase):
    """The host's command line is read before anything is touched: help and
    version end the program at once, and so does any other argument, with
    the usage, rather than starting a host on the user's data folder."""

    def test_help_version_and_refused_arguments(self):
        cases = [
            # argv, exit status, what standard output starts with, and
            # standard error's
            (["--help"], 0, "Usage: bramblecotd [--help | --version]\n", ""),
            (["--version"], 0, "bramblecotd 0.1.1\n", ""),
            (["--hlep"], 2, "", "bramblecotd: unknown argument '--hlep'\n\nUsage: bramblecotd"),
            (["start"], 2, "", "bramblecotd: unknown argument 'start'\n\nUsage: bramblecotd"),
            (["--version", "extra"], 2, "", "bramblecotd: unexpected argument 'extra'\n\nUsage: bramblecotd"),
            ([""], 2, "", "bramblecotd: unknown argument ''\n\nUsage: bramblecotd"),
        ]
        for argv, status, out, err in cases:
            with self.subTest(argv=argv), harness.Host() as host:
                env = host.env()
                r = subprocess.run([harness.BRAMBLECOTD] + argv, env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=30, cwd=host.root)
                self.assertEqual(r.returncode, status, r)
                self.assertTrue(r.stdout.decode().startswith(out), r.stdout)
                self.assertTrue(r.stderr.decode().startswith(err), r.stderr)
                if status == 0:
                    self.assertEqual(r.stderr, b"")
                else:
                    self.assertEqual(r.stdout, b"")
                # Nothing was made: no data folder, nothing in the home.
                self.assertEqual(os.listdir(host.root), [], r)
                usage = (r.stdout if argv == ["--help"] else r.stderr).decode()
                if argv != ["--version"]:
                    # Where the data goes, and what the host reads.
                    self.assertIn("Data folder: " + host.data_dir + "\n", usage)
                    for name in ("XDG_DATA_HOME", "BRAMBLECOT_LOG", "BRAMBLECOT_HOSTS_FILE"):
                        self.assertIn(name, usage)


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
            self.assertIn("`projects/pipe.yml`: not a regular file", host.log())
            self.assertEqual(harness.request(host.http_port, "alpha.local").status, 200, host.log())
            # One appearing later does not hold the watcher's reload either:
            # the next change is still followed.
            os.mkfifo(os.path.join(projects, "later.yml"))
            write_atomically(os.path.join(projects, "a.yml"), project_text("beta", echo.port))
            self.assertEqual(self.wait_for_status(host, "beta.local", 200), 200, host.log())
            self.assertIn("`projects/later.yml`: not a regular file", host.log())
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
