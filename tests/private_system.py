"""The system's hosts file and the elevation program at their fixed paths
(/etc/hosts, /usr/bin/pkexec), for a program run in a mount namespace of
the test's own: overlays put a hosts file of the test's over /etc/hosts and
a stand-in over /usr/bin/pkexec there, and nowhere else. The machine's own
files are never written.

The stand-in records what it is asked to run and the names on its standard
input, then runs the command as root, as pkexec does once the user agrees:
through a set-user-ID copy of env(1) that exists only in the overlay. So a
program run as an ordinary user inside has its hosts file written by the
build's own copy program, as root."""

import os
import shutil
import subprocess
import tempfile
import uuid

# Mounts the overlays, checks that both files are the test's, and only then
# runs the program: never a program that could find the machine's own.
SETUP = r"""
set -e
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$1/bin,workdir=$1/bin-work" /usr/bin
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc,workdir=$1/etc-work" /etc
grep -qxF "$2" /etc/hosts || { echo "/etc/hosts is not the test's" >&2; exit 97; }
grep -qxF "$2" /usr/bin/pkexec || { echo "/usr/bin/pkexec is not the stand-in" >&2; exit 97; }
shift 2
exec "$@"
"""

USER_LINES = "127.0.0.1 localhost\n::1 localhost\n"


class PrivateSystem:
    """`prefix(...)` runs a program in the namespace (after the arguments
    given, such as a setpriv that makes it an ordinary user); `hosts_file`
    is the test's /etc/hosts as seen from outside; `recorded()` what the
    stand-in pkexec was asked."""

    def __init__(self, recorder_uid):
        self.root = tempfile.mkdtemp(prefix="bc-system-")
        os.chmod(self.root, 0o755)
        self.marker = f"# bramblecot test system {uuid.uuid4().hex}"
        for name in ("bin", "bin-work", "etc", "etc-work", "rec"):
            os.makedirs(os.path.join(self.root, name))
        self.rec = os.path.join(self.root, "rec")
        os.chown(self.rec, recorder_uid, recorder_uid)
        self.hosts_file = os.path.join(self.root, "etc", "hosts")
        with open(self.hosts_file, "w") as f:
            f.write(USER_LINES + self.marker + "\n")
        os.chmod(self.hosts_file, 0o644)
        bin_dir = os.path.join(self.root, "bin")
        shutil.copy(shutil.which("env"), os.path.join(bin_dir, "bc-setuid-env"))
        os.chmod(os.path.join(bin_dir, "bc-setuid-env"), 0o4755)
        with open(os.path.join(bin_dir, "pkexec"), "w") as f:
            f.write("#!/bin/sh\n"
                    f"{self.marker}\n"
                    f"printf '%s\\n' \"$@\" > {self.rec}/args\n"
                    f"cat > {self.rec}/stdin\n"
                    f"exec /usr/bin/bc-setuid-env \"$@\" < {self.rec}/stdin\n")
        os.chmod(os.path.join(bin_dir, "pkexec"), 0o755)

    def prefix(self, *then):
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", SETUP, "sh", self.root, self.marker,
                *then]

    def unavailable(self):
        """Why the namespace cannot be made here, or None."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            return "needs root and unshare"
        r = subprocess.run(self.prefix("true"), capture_output=True, timeout=30)
        return None if r.returncode == 0 else f"no overlays in a namespace here: {r.stderr.decode().strip()}"

    def recorded(self):
        """The arguments the stand-in pkexec got, and its standard input;
        None when it did not run."""
        try:
            with open(os.path.join(self.rec, "args")) as f:
                args = f.read().splitlines()
            with open(os.path.join(self.rec, "stdin")) as f:
                return args, f.read()
        except FileNotFoundError:
            return None

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
