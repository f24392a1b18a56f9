"""The hosts sync of the built programs: a file the program may not write is
handed to the build's copy program through pkexec (/usr/bin/pkexec and
/etc/hosts being the test's own, in a mount namespace of the test's); a
copy that a killed write left beside the file and a filler line that an
interrupted in-place write left are removed by the next write, and nothing
else of the user's is touched; a pkexec that cannot be started for want of
processes says so."""

import contextlib
import os
import re
import select
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from private_system import USER_LINES, PrivateSystem

BUILD = os.environ.get("BRAMBLECOT_BUILD_DIR", os.path.join(harness.REPO, "build"))
COPY = os.path.join(BUILD, "libexec", "bramblecot", "bramblecot-hosts-copy")
# The copy program's test build: any path, and a kill at a step.
COPY_TEST = os.path.join(BUILD, "hosts-copy", "bramblecot-hosts-copy-test")
HOSTS_COPY = re.compile(r"^\.hosts\.bramblecot-[A-Za-z0-9]{6}$")
FILLER = "# bramblecot: left by an interrupted write"
# An ordinary user of no account, so that no other process counts
# against its limits.
USER = 54321
AS_USER = harness.as_user(USER)
# Another ordinary user, who may only read the hosts file.
READER = 54322
AS_READER = harness.as_user(READER)
LOCK = ".hosts.bramblecot-lock"
NO_OVERRIDE = ["setpriv", "--bounding-set=-dac_override"]


def block(*names):
    lines = "".join(f"127.0.0.1 {n}\n::1 {n}\n" for n in names)
    return f"# >>> bramblecot (managed, do not edit) >>>\n{lines}# <<< bramblecot <<<\n"


def copies(folder):
    return sorted(n for n in os.listdir(folder) if HOSTS_COPY.match(n))


def run_copy(hosts, names, kill_after=None, prefix=()):
    env = dict(os.environ)
    env.pop("BRAMBLECOT_HOSTS_COPY_KILL_AFTER", None)
    if kill_after:
        env["BRAMBLECOT_HOSTS_COPY_KILL_AFTER"] = kill_after
    return subprocess.run([*prefix, COPY_TEST, hosts, str(len(names))], input="".join(n + "\n" for n in names).encode(),
                          env=env, capture_output=True, timeout=30)


def sync(program):
    """Has the running host or desktop program sync the hosts file; answers
    (ok, report or error)."""
    if isinstance(program, harness.Desktop):
        answer = program.invoke("sync_hosts")
        return answer["ok"], answer["value"] if answer["ok"] else answer["error"]
    r = program.api("POST", "/v1/hosts/sync")
    return r.status == 200, r.body.decode() if r.status == 200 else r.json()["error"]


def started(program):
    program.start()
    if not isinstance(program, harness.Desktop):
        program.wait_for_api()
    return program


def started_as_user(program):
    """Starts `program`, made with `argv_prefix=system.prefix(*AS_USER)`, as
    the ordinary user USER, on the system's own /etc/hosts."""
    program.write_config()
    env = program.env()
    del env["BRAMBLECOT_HOSTS_FILE"]
    env["XDG_RUNTIME_DIR"] = os.path.join(program.root, "run")
    program.env = lambda: env
    harness.own_all(program.root, USER)
    return started(program)


@contextlib.contextmanager
def host_of_user(test, domains):
    """A running host of the ordinary user USER whose /etc/hosts is root's,
    in a private system (the test is skipped where there can be none);
    yields the system and the host."""
    with PrivateSystem(USER) as system:
        why = system.unavailable()
        if why:
            test.skipTest(why)
        with harness.Host(domains=domains, argv_prefix=system.prefix(*AS_USER)) as host:
            yield system, started_as_user(host)


def programs():
    out = [("bramblecotd", harness.Host)]
    if os.path.exists(harness.DESKTOP):
        out.append(("desktop", harness.Desktop))
    return out


class SystemHostsFileOfRoot(unittest.TestCase):
    """An ordinary user's program, whose /etc/hosts is root's: the sync asks
    /usr/bin/pkexec to run the build's copy program on /etc/hosts, with the
    names on its standard input; the copy program, run as root, writes it."""

    def test_both_programs_have_pkexec_run_the_copy_program_of_the_build(self):
        self.assertTrue(os.access(COPY, os.X_OK), COPY)
        with open("/etc/hosts", "rb") as f:
            machines_own = f.read()
        for name, kind in programs():
            with self.subTest(program=name), PrivateSystem(USER) as system:
                why = system.unavailable()
                if why:
                    self.skipTest(why)
                with kind(domains=[harness.domain("shop.test", 3000), harness.domain("api.shop.test", 3000)],
                          argv_prefix=system.prefix(*AS_USER)) as program:
                    started_as_user(program)
                    self.assertEqual(sync(program), (True, "/etc/hosts updated (2 entries)"))
                    self.assertEqual(system.recorded(), ([COPY, "/etc/hosts", "2"], "shop.test\napi.shop.test\n"))
                    with open(system.hosts_file) as f:
                        self.assertEqual(f.read(), USER_LINES + system.marker + "\n" +
                                         block("shop.test", "api.shop.test"))
                    st = os.stat(system.hosts_file)
                    self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o644))
                    self.assertEqual(copies(os.path.dirname(system.hosts_file)), [])
                    with open(os.path.join(program.data_dir, "hosts.new")) as f:
                        self.assertIn("127.0.0.1 api.shop.test\n", f.read())
                    self.assertEqual(sync(program), (True, "/etc/hosts already up to date"))
                    self.assertEqual(program.stop(), 0)
        with open("/etc/hosts", "rb") as f:
            self.assertEqual(f.read(), machines_own)


# The system's python, which every user may run.
PYTHON = "/usr/bin/python3"
# Locks that a user who may only read the hosts file can take on it, each
# held until the holder is ended; "held" once it is.
HOLD = "print('held', flush=True); time.sleep(1000)"
# Each with whether the write goes on without the file's write lock, which
# the writer then logs.
READ_LOCKS = [
    ("flock -s", ["flock", "-s", "{hosts}", "sh", "-c", "echo held; exec sleep 1000"], False),
    ("flock -x", ["flock", "-x", "{hosts}", "sh", "-c", "echo held; exec sleep 1000"], False),
    ("a POSIX read lock", [PYTHON, "-c", "import fcntl, sys, time; f = open(sys.argv[1]); "
                           "fcntl.lockf(f, fcntl.LOCK_SH); " + HOLD, "{hosts}"], True),
    ("an open file description's read lock",
     [PYTHON, "-c", "import fcntl, struct, sys, time; f = open(sys.argv[1]); "
      "fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhqqixxxx', fcntl.F_RDLCK, 0, 0, 0, 0)); " + HOLD,
      "{hosts}"], True),
]
UNLOCKED = ": written without the write lock, which a reader's read lock on the file kept"


class Holder:
    """A lock taken by `argv` ("{hosts}" standing for `hosts`), run after
    `prefix`, once it says it holds it; ended with its process group."""

    def __init__(self, prefix, argv, hosts):
        self.proc = subprocess.Popen([*prefix, *(a.replace("{hosts}", hosts) for a in argv)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else b""
        if line != b"held\n":
            self.close()
            raise AssertionError(f"the holder did not take its lock: {line!r} {self.proc.stderr.read()!r}")

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def refused_to(prefix, path):
    """What a user's attempts to open `path` for writing and for reading
    met: "PermissionError" each where the system refused."""
    said = []
    for mode in ("O_WRONLY", "O_RDONLY"):
        r = subprocess.run([*prefix, PYTHON, "-c", f"import os, sys; os.open(sys.argv[1], os.{mode})", path],
                           capture_output=True, timeout=30)
        said.append(r.stderr.decode().strip().splitlines()[-1].split(":")[0] if r.returncode else "opened")
    return said


class ReadersCannotHoldTheSync(unittest.TestCase):
    """A user who may only read the hosts file may lock it in every way a
    reader can, for as long as it likes: every sync still writes it at
    once. Writers take turns through a lock file beside it that only the
    file's writers may open."""

    def check_lock_file(self, lock, uid, mode):
        st = os.lstat(lock)
        self.assertEqual((st.st_uid, st.st_gid, oct(st.st_mode)), (uid, uid, oct(0o100000 | mode)))

    def sync_with_each_read_lock(self, host, reader, hosts, holds, warned):
        """For each of READ_LOCKS, held by `reader` on `hosts` (the path it
        sees): adds a domain and syncs, which must write the file at once;
        then the file `holds(names)`, and the host's log has the line
        `warned` once more where the write went on without the write lock."""
        names = ["shop.test"]
        for n, (what, argv, unlocked) in enumerate(READ_LOCKS):
            with self.subTest(holder=what):
                names.append(f"held{n}.test")
                r = host.api("POST", "/v1/domains", {"host": names[-1], "target": "3000"})
                self.assertEqual(r.status, 201, r.body)
                before = host.log().count(warned)
                with Holder(reader, argv, hosts):
                    self.assertEqual(sync(host), (True, f"{hosts} updated ({len(names)} entries)"))
                holds(names)
                self.assertEqual(host.log().count(warned), before + unlocked, host.log())

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run a reader as another user")
    def test_a_writer_of_a_root_owned_file_is_not_held_by_a_reader(self):
        with harness.Host(domains=[harness.domain("shop.test", 3000)]) as host:
            host.write_config()
            os.chmod(host.root, 0o755)
            with open(host.hosts_file, "w") as f:
                f.write(USER_LINES)
            os.chmod(host.hosts_file, 0o644)
            host.start(write_config=False)
            host.wait_for_api()

            def holds(names):
                with open(host.hosts_file) as f:
                    self.assertEqual(f.read(), USER_LINES + block(*names))

            self.sync_with_each_read_lock(host, AS_READER, host.hosts_file, holds,
                                          f" WARN bramblecot_core::hosts: {host.hosts_file}{UNLOCKED}\n")
            self.check_lock_file(os.path.join(host.root, LOCK), 0, 0o200)
            self.assertEqual(refused_to(AS_READER, os.path.join(host.root, LOCK)),
                             ["PermissionError", "PermissionError"])
            self.assertEqual(host.stop(), 0)

    def test_the_copy_program_is_not_held_by_a_reader(self):
        with host_of_user(self, [harness.domain("shop.test", 3000)]) as (system, host):
            # The reader is in the host's mount namespace, where
            # /etc/hosts is the test's.
            reader = ["nsenter", "-t", str(host.proc.pid), "-m", *AS_READER]

            def holds(names):
                self.assertEqual(system.recorded()[0], [COPY, "/etc/hosts", str(len(names))])
                with open(system.hosts_file) as f:
                    self.assertEqual(f.read(), USER_LINES + system.marker + "\n" + block(*names))

            self.sync_with_each_read_lock(host, reader, "/etc/hosts", holds,
                                          f" WARN bramblecot_core::hosts: bramblecot-hosts-copy: /etc/hosts{UNLOCKED}\n")
            etc = os.path.dirname(system.hosts_file)
            self.check_lock_file(os.path.join(etc, LOCK), 0, 0o200)
            self.assertEqual(refused_to(reader, "/etc/" + LOCK), ["PermissionError", "PermissionError"])
            # Nor may the host's own user, who may not write the file.
            self.assertEqual(refused_to(["nsenter", "-t", str(host.proc.pid), "-m", *AS_USER], "/etc/" + LOCK),
                             ["PermissionError", "PermissionError"])
            self.assertEqual(sorted(os.listdir(etc)), [LOCK, "hosts"])
            self.assertEqual(host.stop(), 0)


class WhatTheCopyProgramSays(unittest.TestCase):
    """The copy program's test build, run as a person would run it on a file
    of the test's: a write that fails says why, naming the file, and not
    what it went without on the way; a write that succeeds says that. An
    error about the path names it."""

    def test_a_write_a_file_size_limit_stops_says_only_why(self):
        with tempfile.TemporaryDirectory(prefix="bc-hosts-") as folder:
            hosts = os.path.join(folder, "hosts")
            with open(hosts, "w") as f:
                f.write(USER_LINES)
            posix_read_lock = next(argv for what, argv, _ in READ_LOCKS if what == "a POSIX read lock")
            with Holder([], posix_read_lock, hosts):
                r = run_copy(hosts, ["shop.test"], prefix=["prlimit", "--fsize=30"])
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (1, f"could not update `{hosts}`: File too large (os error 27)\n"))
                with open(hosts) as f:
                    self.assertEqual(f.read(), USER_LINES)
                # The limit lifted, the write goes on without the write lock.
                r = run_copy(hosts, ["shop.test"])
                self.assertEqual((r.returncode, r.stderr.decode()), (0, f"{hosts}{UNLOCKED}\n"))
            with open(hosts) as f:
                self.assertEqual(f.read(), USER_LINES + block("shop.test"))

    def test_an_error_about_the_path_names_it(self):
        def fifo(path):
            os.mkfifo(path)

        def loop(path):
            os.symlink(path + ".b", path)
            os.symlink(path, path + ".b")

        cases = [
            ("a missing file", "missing", None, "No such file or directory (os error 2)"),
            ("a missing folder on the way", "none/hosts", None, "No such file or directory (os error 2)"),
            ("a file on the way", "file/hosts", lambda p: open(os.path.dirname(p), "w").close(),
             "Not a directory (os error 20)"),
            ("a folder", "folder", os.mkdir, "Is a directory (os error 21)"),
            ("a FIFO", "fifo", fifo, "not a regular file"),
            ("a loop of links", "loop", loop, "Too many levels of symbolic links (os error 40)"),
        ]
        for what, name, make, reason in cases:
            with self.subTest(path=what), tempfile.TemporaryDirectory(prefix="bc-hosts-") as folder:
                path = os.path.join(folder, name)
                if make:
                    make(path)
                there = sorted(os.listdir(folder))
                r = run_copy(path, ["shop.test"])
                self.assertEqual((r.returncode, r.stderr.decode()), (1, f"could not update `{path}`: {reason}\n"))
                self.assertEqual(sorted(os.listdir(folder)), there)


class CopyProgramRefusals(unittest.TestCase):
    """The shipped copy program, run as root on the test's /etc/hosts: a
    name a domain may not have, or more names or bytes than it takes,
    writes nothing and says why."""

    def run_copy_program(self, system, count, stdin):
        """Runs the copy program on `stdin` (bytes, or a file); answers its
        exit code, what it said and its largest resident size in KiB."""
        # A guard for the machine only: a copy program that read without
        # bound would otherwise take all its memory.
        argv = system.prefix("prlimit", "--as=1073741824", COPY, "/etc/hosts", str(count))
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE if isinstance(stdin, bytes) else stdin,
                                stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        if isinstance(stdin, bytes):
            try:
                proc.stdin.write(stdin)
            except BrokenPipeError:
                pass
            proc.stdin.close()
        err = proc.stderr.read().decode()
        proc.stderr.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        return proc.returncode, err, usage.ru_maxrss

    def check_refused(self, system, count, stdin, code, said):
        with open(system.hosts_file) as f:
            before = f.read()
        got = self.run_copy_program(system, count, stdin)
        self.assertEqual(got[:2], (code, said + "; nothing written\n"))
        self.assertLess(got[2], 64 * 1024)
        with open(system.hosts_file) as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.listdir(os.path.dirname(system.hosts_file)), ["hosts"])

    def test_names_a_domain_may_not_have_write_nothing(self):
        cases = [
            ("a_b.test", "a_b.test"),
            ("-a.test", "-a.test"),
            ("a..test", "a..test"),
            ("\u00e4.test", "\u00e4.test"),
            ("localhost", "localhost"),
            ("shop.localhost", "shop.localhost"),
            ("#x", "#x"),
            ("x.test#y", "x.test#y"),
            (".", "."),
            ("single", "single"),
            ("Shop.test", "Shop.test"),
            ("shop.test.", "shop.test."),
            ("a" * 64 + ".test", "a" * 64 + ".test"),
            ("x.test\r", "x.test\\r"),
            ("10.0.0.1\tbank.example", "10.0.0.1\\tbank.example"),
            ("", ""),
        ]
        with PrivateSystem(USER) as system:
            why = system.unavailable()
            if why:
                self.skipTest(why)
            for name, shown in cases:
                with self.subTest(name=name):
                    self.check_refused(system, 2, f"ok.test\n{name}\n".encode(), 1,
                                       "not a name the hosts file may hold: " + (f"`{shown}`" if shown else "\\`\\`"))
            # A line longer than any name is refused as soon as it is, by
            # its start.
            for line in (b"x" * 254 + b"\n", b"a.test\n" + b"x" * 100000):
                with self.subTest(line=line[:10]):
                    self.check_refused(system, 2, line, 1,
                                       "not a name the hosts file may hold: `" + "x" * 64 + "...` is longer than "
                                       "253 bytes")

    def test_counts_and_input_past_its_bounds_write_nothing(self):
        with PrivateSystem(USER) as system:
            why = system.unavailable()
            if why:
                self.skipTest(why)
            for count in ("18446744073709551615", "1000000000", "100001"):
                for source in ("/dev/zero", "yes"):
                    with self.subTest(count=count, source=source):
                        self.check_endless(system, count, source, 2,
                                           f"bramblecot-hosts-copy takes at most 100000 names, not {count}")
            # At the most it takes: no more is read than that many names.
            self.check_endless(system, "100000", "yes", 1,
                               "expected 100000 names on standard input, got more than 100000")
            self.check_endless(system, "100000", "/dev/zero", 1,
                               "not a name the hosts file may hold: `" + "\\u{00}" * 64 + "...` is longer than 253 "
                               "bytes")

    def check_endless(self, system, count, source, code, said):
        if source == "yes":
            feeder = subprocess.Popen(["yes", "a.test"], stdout=subprocess.PIPE)
            try:
                self.check_refused(system, count, feeder.stdout, code, said)
            finally:
                feeder.kill()
                feeder.wait()
                feeder.stdout.close()
        else:
            with open(source, "rb") as f:
                self.check_refused(system, count, f, code, said)


class NamesAsTyped(unittest.TestCase):
    """Whatever form a person gives a domain's name in, the name the host
    stores passes the copy program's check: the sync through pkexec writes
    every one."""

    def test_every_stored_name_goes_through_the_copy_program(self):
        typed = ["Shop.Example", "http://Blog.Test/", "https://api.shop.test.", "*.Wild.test", "single",
                 "  spaced.test  ", "x-1.a-b.test"]
        stored = ["shop.test", "shop.example", "blog.test", "api.shop.test", "wild.test", "single.local",
                  "spaced.test", "x-1.a-b.test"]
        with host_of_user(self, [harness.domain("shop.test", 3000)]) as (system, host):
            for name in typed:
                r = host.api("POST", "/v1/domains", {"host": name, "target": "3000"})
                self.assertEqual(r.status, 201, r.body)
            self.assertEqual([d["host"] for d in host.api("GET", "/v1/domains").json()], stored)
            self.assertEqual(sync(host), (True, f"/etc/hosts updated ({len(stored)} entries)"))
            self.assertEqual(system.recorded(), ([COPY, "/etc/hosts", str(len(stored))],
                                                 "".join(n + "\n" for n in stored)))
            with open(system.hosts_file) as f:
                self.assertEqual(f.read(), USER_LINES + system.marker + "\n" + block(*stored))
            self.assertEqual(host.stop(), 0)


class ProcessLimit(unittest.TestCase):
    """At its limit on processes, a host cannot start pkexec: the sync says
    so, not that pkexec is missing, and works once there is room."""

    def test_a_pkexec_that_cannot_be_started_is_not_reported_missing(self):
        with host_of_user(self, [harness.domain("shop.test", 3000)]) as (system, host):
            # No process of this user's can start another from here on:
            # the host's own threads, once it has started them all, are
            # all the processes it may have.
            counts = [host.status_number("Threads")]
            while len(counts) < 3 or len(set(counts[-3:])) > 1:
                time.sleep(0.1)
                counts.append(host.status_number("Threads"))
            threads = counts[-1]
            with open(f"/proc/{host.proc.pid}/limits") as f:
                soft = next(l.split()[2] for l in f if l.startswith("Max processes"))
            # Only the user may change its own process's limits here.
            limit = [*AS_USER, "prlimit", "--pid", str(host.proc.pid)]
            subprocess.run([*limit, f"--nproc={threads}:"], check=True)
            ok, said = sync(host)
            self.assertEqual((ok, said), (False, "could not update `/etc/hosts`: cannot start /usr/bin/pkexec: "
                                                 "Resource temporarily unavailable (os error 11)"))
            self.assertIsNone(system.recorded())
            self.assertEqual(host.api("GET", "/v1/ping").status, 200)
            subprocess.run([*limit, f"--nproc={soft}:"], check=True)
            self.assertEqual(sync(host), (True, "/etc/hosts updated (1 entries)"))
            with open(system.hosts_file) as f:
                self.assertIn(block("shop.test"), f.read())
            self.assertEqual(host.stop(), 0)


class LeftoversOfInterruptedWrites(unittest.TestCase):
    def test_a_copy_a_kill_left_goes_at_the_next_sync_and_at_the_next_copy(self):
        self.assertTrue(os.access(COPY_TEST, os.X_OK), COPY_TEST)
        with harness.Host(domains=[harness.domain("shop.test", 3000)]) as host:
            host.write_config()
            with open(host.hosts_file, "w") as f:
                f.write(USER_LINES)
            # Names like a copy's that are not: another length, another
            # file's, the data folder's temporary name, a link, a folder.
            outside = os.path.join(host.root, "outside")
            with open(outside, "w") as f:
                f.write("not yours")
            kept = [".hosts.bramblecot-a1B2c", ".hosts.bramblecot-a1B2c3.tmp", ".hosts.a1B2c3.tmp",
                    ".hostsx.bramblecot-a1B2c3", "hosts.bramblecot-a1B2c3"]
            for name in kept:
                with open(os.path.join(host.root, name), "w") as f:
                    f.write("mine")
            os.symlink(outside, os.path.join(host.root, ".hosts.bramblecot-L1nk00"))
            os.mkdir(os.path.join(host.root, ".hosts.bramblecot-D1r000"))

            # The copy program killed once its copy is written, before the
            # rename: the file as it was, and the copy beside it.
            r = run_copy(host.hosts_file, ["shop.test"], kill_after="copy written")
            self.assertEqual(r.returncode, -9, r.stderr)
            with open(host.hosts_file) as f:
                self.assertEqual(f.read(), USER_LINES)
            left = [n for n in copies(host.root) if n not in (".hosts.bramblecot-L1nk00", ".hosts.bramblecot-D1r000")]
            self.assertEqual(len(left), 1, left)

            host.start(write_config=False)
            host.wait_for_api()
            self.assertEqual(sync(host), (True, f"{host.hosts_file} updated (1 entries)"))
            self.assertFalse(os.path.exists(os.path.join(host.root, left[0])))
            for name in kept:
                with open(os.path.join(host.root, name)) as f:
                    self.assertEqual(f.read(), "mine", name)
            self.assertTrue(os.path.islink(os.path.join(host.root, ".hosts.bramblecot-L1nk00")))
            self.assertTrue(os.path.isdir(os.path.join(host.root, ".hosts.bramblecot-D1r000")))
            with open(outside) as f:
                self.assertEqual(f.read(), "not yours")

            # The same for the copy program's own next run.
            r = run_copy(host.hosts_file, ["other.test"], kill_after="copy written")
            self.assertEqual(r.returncode, -9, r.stderr)
            self.assertEqual(len(copies(host.root)), 3)
            r = run_copy(host.hosts_file, ["other.test"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(copies(host.root), [".hosts.bramblecot-D1r000", ".hosts.bramblecot-L1nk00"])
            with open(host.hosts_file) as f:
                self.assertEqual(f.read(), USER_LINES + block("other.test"))
            self.assertEqual(host.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the folder to another user")
    def test_filler_lines_an_interrupted_shrink_left_go_and_the_users_blank_lines_stay(self):
        # In place: a file anyone may write, in a folder the writers may not
        # write. Every other run shrinks the block, cut short once its text
        # is written, before the file's length is set.
        user = "127.0.0.1 localhost\n\n   \n# mine\n\t\n10.0.0.5 nas\n \n"
        many = [f"name{i}.test" for i in range(30)]
        with harness.Host(domains=[harness.domain("shop.test", 3000)], argv_prefix=NO_OVERRIDE) as host:
            host.hosts_file_written_in_place(user)
            for i in range(12):
                names = ["a.test"] if i % 2 else many
                r = run_copy(host.hosts_file, names, kill_after="new text written", prefix=NO_OVERRIDE)
                self.assertEqual(r.returncode, -9, r.stderr)
                with open(host.hosts_file) as f:
                    now = f.read()
                self.assertEqual(now.count(FILLER), i % 2, now)
                self.assertTrue(now.startswith(user), now)
            host.start()
            host.wait_for_api()
            self.assertEqual(sync(host), (True, f"{host.hosts_file} updated (1 entries)"))
            with open(host.hosts_file) as f:
                self.assertEqual(f.read(), user + block("shop.test"))
            self.assertEqual(copies(os.path.dirname(host.hosts_file)), [])
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
