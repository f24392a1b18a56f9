"""The desktop program with its GTK shell ends through its exit sequence on
SIGTERM, SIGINT and SIGHUP at any moment from the start of its main function,
on a virtual display with a session bus of its own (under xvfb-run and
dbus-run-session, as test_gtk_shell).

Many short runs, several at a time, each on a data directory of its own: the
program is started in a process group of its own, as a terminal starts a
job, and gets one signal at a moment drawn at random, within its first
second or later, when its window and its core are up. Ctrl+C is SIGINT to
the whole group, WebKit's processes included. Half the runs have a tray host
on the bus (fake_tray_host.py), half have none.

A run starts to count once the program's main function runs: its first steps
claim the data folder and write the program's pid into the claim. What comes
before (the loader mapping the program and its libraries) is outside any
program's reach: a signal there has its default effect.
"""

import concurrent.futures
import contextlib
import os
import random
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402
from test_gtk_shell import Desktop, TrayHost  # noqa: E402

RUNS = 100
# Runs under way at once: each is the program and two WebKit processes.
AT_ONCE = 4
# A hang detector, not a speed goal: a run that has not ended this long
# after its signal is taken as hanging (its threads' stacks are reported).
ENDED_WITHIN = 20
CTRL_C = "Ctrl+C"
SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, CTRL_C]


def main_runs(app):
    """Whether the program's main function runs: its pid is in the claim of
    its data folder."""
    try:
        with open(os.path.join(app.data_dir, "bramblecot.lock")) as f:
            return f.read().strip() == str(app.proc.pid)
    except OSError:
        return False


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def one_run(sig, delay):
    """Starts the program, sends `sig` `delay` seconds after its main began,
    and answers what went wrong (empty when nothing did)."""
    name = sig if sig == CTRL_C else signal.Signals(sig).name
    with Desktop() as app:
        app.spawn(new_session=True)
        pgid = app.proc.pid
        try:
            harness.wait_until(lambda: main_runs(app) or app.proc.poll() is not None, "the program's main", 60)
            time.sleep(delay)
            if sig == CTRL_C:
                os.killpg(pgid, signal.SIGINT)
            else:
                app.proc.send_signal(sig)
            try:
                code = app.proc.wait(ENDED_WITHIN)
            except subprocess.TimeoutExpired:
                stacks = harness.thread_stacks(app.proc.pid)
                return [f"{name} after {delay:.2f} s: still running {ENDED_WITHIN} s later\n{stacks}\n{app.log()}"]
            # WebKit's processes end with the program.
            harness.wait_until(lambda: not group_alive(pgid), "WebKit's processes to end", ENDED_WITHIN)
        except AssertionError as e:
            # A wait that timed out is one run's fault like the others: the
            # seed and the other runs' results are still reported.
            return [f"{name} after {delay:.2f} s: {e}\n{app.log()}"]
        finally:
            if group_alive(pgid):
                os.killpg(pgid, signal.SIGKILL)
        log = app.log()
        faults = []
        if code != 0:
            faults.append(f"exit status {code}")
        if os.path.exists(app.daemon_json):
            faults.append("daemon.json left behind")
        for text in ("ERROR **", "readPIDFromPeer"):
            if text in log:
                faults.append(f"{text!r} in the log")
        return [f"{name} after {delay:.2f} s: {', '.join(faults)}\n{log}"] if faults else []


class StopSignals(unittest.TestCase):

    def test_every_stop_signal_at_any_moment_runs_the_exit_sequence(self):
        seed = int(os.environ.get("BRAMBLECOT_TEST_SEED", time.time_ns() % 1_000_000))
        rng = random.Random(seed)
        # Every other run within the first second, the rest while the
        # window and the core are up; each signal as often as the others.
        plan = [(SIGNALS[i % len(SIGNALS)], rng.uniform(0, 1) if i % 2 == 0 else rng.uniform(1, 5))
                for i in range(RUNS)]
        rng.shuffle(plan)
        faults = []
        for tray_host, runs in ((True, plan[:RUNS // 2]), (False, plan[RUNS // 2:])):
            with TrayHost("watcher") if tray_host else contextlib.nullcontext(), \
                    concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
                for found in pool.map(lambda run: one_run(*run), runs):
                    faults += [("with" if tray_host else "without") + " a tray host: " + f for f in found]
        if faults:
            self.fail(f"seed {seed}: {len(faults)} of {RUNS} runs went wrong:\n" + "\n".join(faults))


if __name__ == "__main__":
    unittest.main()
