"""The desktop program with its GTK shell, on a virtual display with a
session bus of its own (the test runs under xvfb-run and dbus-run-session).

Each test starts the desktop test program `bramblecot-desktop-test` (the
desktop program with the test hooks in) on a temporary data directory and
high ports. A script of the test's own runs in the page after the page's
scripts, drives the page bridge exactly as the web user interface does and
reports through the console, which the test program writes to standard
output. The window is inspected and photographed with the X tools;
the tray through its D-Bus menu, with a stand-in for the desktop's tray host
(fake_tray_host.py) where a test needs one: the session bus of the test has
none, as a stock GNOME session has none. Screenshots are kept as test
artefacts.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
import harness  # noqa: E402
from fake_update_server import FakeUpdateServer  # noqa: E402

DESKTOP = harness.DESKTOP
ARTEFACTS = os.environ.get("BRAMBLECOT_ARTEFACTS", os.path.join(harness.REPO, "build", "test-artefacts"))
REPORT = "BCTEST "

# What every page script starts with: the bridge and a reporter.
PRELUDE = """
const B = window.__bramblecot__;
const report = (step, value) => console.log("BCTEST " + JSON.stringify({step, value}));
const settle = (p) => p.then(v => ({ok: true, value: v}), e => ({ok: false, error: e}));
"""


# Closes the window from the page, as its close button does.
CLOSE_SCRIPT = """
(async () => {
  report("closed", await settle(B.invoke("shell:window.close", {})));
})();
"""


# Leaves a domain behind and restarts the program; the program that follows
# reports the domains it finds.
RESTART_SCRIPT = """
(async () => {
  const domains = await B.invoke("list_domains", {});
  if (domains.length === 0) {
    await B.invoke("add_domain", {host: "again.test", target: "localhost:4000"});
    report("restarting", null);
    B.invoke("shell:process.restart", {});
  } else {
    report("restarted", domains.map(d => d.host));
  }
})();
"""


def x_window(title="Bramblecot"):
    r = subprocess.run(["xdotool", "search", "--name", "^" + title + "$"], capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def window_info(wid):
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    info = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.strip().split(":", 1)
            info[k.strip()] = v.strip()
    return info


def gdbus(*args):
    r = subprocess.run(["gdbus", "call", "--session"] + list(args), capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout.strip()


def bus_name_of(pid):
    """The unique D-Bus name of process `pid`, or None."""
    names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.ListNames")
    for name in [n.strip(" '") for n in names.strip("([])").split(",")]:
        if not name.startswith(":"):
            continue
        try:
            owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                          "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        except AssertionError:
            continue
        if owner.strip("(),").replace("uint32", "").strip() == str(pid):
            return name
    return None


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Desktop(harness.Host):
    """The desktop program on a temporary data directory (see harness.Host),
    with a page script of the test's and a runtime directory of its own."""

    def __init__(self, page_script="", program=DESKTOP, extra_env=None, argv_prefix=()):
        super().__init__(extra_env=extra_env)
        self.program = program
        self.argv_prefix = list(argv_prefix)
        self.runtime_dir = os.path.join(self.root, "run")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.script_path = os.path.join(self.root, "page-test.js")
        with open(self.script_path, "w") as f:
            f.write(PRELUDE + page_script)
        self.fake_bin = os.path.join(self.root, "bin")
        self.opened = os.path.join(self.root, "opened.txt")
        os.makedirs(self.fake_bin)
        # The system's handler for addresses, as the opener starts it.
        with open(os.path.join(self.fake_bin, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + self.opened + "\n")
        os.chmod(os.path.join(self.fake_bin, "xdg-open"), 0o755)

    def env(self):
        env = super().env()
        env.update({
            "PATH": self.fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": os.environ["DISPLAY"],
            "XAUTHORITY": os.environ.get("XAUTHORITY", ""),
            "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "BRAMBLECOT_TEST_PAGE_SCRIPT": self.script_path,
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        })
        if os.getuid() == 0:
            # WebKit's sandbox cannot run as root; tests only.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        env.update(self.extra_env)
        return env

    def spawn(self, write_config=True, new_session=False):
        """Starts the program; with `new_session`, in a session and process
        group of its own, as a terminal starts a job."""
        if write_config:
            self.write_config()
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.argv_prefix + [self.program], env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT, cwd=self.root,
                                     start_new_session=new_session)

    def start(self, write_config=True):
        # A program started again writes to the same log: its own status
        # line is the one after those already there.
        earlier = len(harness.STATUS_LINE.findall(self.log()))
        self.spawn(write_config)
        harness.wait_until(lambda: x_window() is not None or self.proc.poll() is not None, "the window", 60)
        if self.proc.poll() is not None:
            raise AssertionError("the program ended: " + self.log())
        self.wait_for_status(earlier + 1)
        return self

    def reports(self):
        out = []
        # A report the program is still writing (the progress list of a
        # download runs to many kilobytes) is read once its line has ended.
        log = self.log()
        for line in log[:log.rfind("\n") + 1].splitlines():
            at = line.find(REPORT)
            if at >= 0:
                out.append(json.loads(line[at + len(REPORT):]))
        return out

    def report(self, step, timeout=60):
        """The value of the first report named `step`, waiting for it."""
        found = []

        def check():
            found[:] = [r for r in self.reports() if r["step"] == step]
            return bool(found) or self.proc.poll() is not None

        harness.wait_until(check, "the page's report " + step, timeout)
        if not found:
            raise AssertionError(f"no report {step}; the program ended: {self.log()}")
        return found[0]["value"]

    def start_and_close(self):
        """Starts the program with CLOSE_SCRIPT, which closes the window from
        the page; answers the window once it is hidden."""
        self.start()
        self.assertEqual(self.report("closed"), {"ok": True, "value": None})
        wid = x_window()
        harness.wait_until(lambda: window_info(wid)["Map State"] == "IsUnMapped", "the window to hide")
        return wid

    def assertEqual(self, a, b):
        if a != b:
            raise AssertionError(f"{a!r} != {b!r}")

    def screenshot(self, name):
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, name)
        subprocess.run(["import", "-window", x_window(), path], check=True, timeout=30)
        return path


class TrayHost:
    """A stand-in for a desktop's tray host (fake_tray_host.py): "watcher"
    (a StatusNotifierWatcher on the session bus) or "xembed" (an XEmbed
    system tray's claim on the display). Held while the block runs."""

    def __init__(self, kind):
        self.kind = kind
        self.out = tempfile.NamedTemporaryFile(prefix="bc-tray-host-", suffix=".out", delete=False)
        self.proc = None

    def output(self):
        with open(self.out.name) as f:
            return f.read()

    def start(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_tray_host.py")
        self.proc = subprocess.Popen(["/usr/bin/python3", script, self.kind], stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=dict(os.environ, NO_AT_BRIDGE="1"))
        harness.wait_until(lambda: "ready" in self.output().split() or self.proc.poll() is not None,
                           "the tray host", 30)
        if self.proc.poll() is not None:
            raise AssertionError("the tray host ended: " + self.output())
        return self

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self.proc = None

    def items(self):
        return [line.split(" ", 1)[1] for line in self.output().splitlines() if line.startswith("item ")]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        os.unlink(self.out.name)


def distinct_colours(png):
    out = subprocess.run(["identify", "-format", "%k", png], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


class WindowAndBridge(unittest.TestCase):

    def test_window_page_bridge_policy_and_events(self):
        script = """
(async () => {
  report("loaded", {href: location.href, bridge: typeof B});
  const heard = [];
  await B.listen("core-event", e => { heard.push(e); if (e.type === "domains_changed") report("event", e); });
  report("list", await settle(B.invoke("list_domains", {})));
  report("add", await settle(B.invoke("add_domain", {host: "shop.test", target: "localhost:5173"})));
  report("list2", await settle(B.invoke("list_domains", {})));
  report("refused", [
    await settle(B.invoke("shell:clipboard.read_text", {})),
    await settle(B.invoke("shell:opener.open_url", {url: "file:///etc/passwd"})),
    await settle(B.invoke("shell:window.set_size", {})),
  ]);
  report("allowed", [
    await settle(B.invoke("shell:app.version", {})),
    await settle(B.invoke("shell:clipboard.write_text", {text: "copied from the page"})),
    await settle(B.invoke("shell:opener.open_url", {url: "https://example.com/docs"})),
    await settle(B.invoke("shell:window.is_maximized", {})),
  ]);
  const page = await fetch("/index.html");
  const missing = await fetch("/assets/not-there.js");
  report("headers", {page: [page.status, page.headers.get("content-security-policy")],
                     missing: [missing.status, missing.headers.get("content-security-policy")]});
  // The policy holds: an inline script never runs.
  window.__inline = "no";
  const s = document.createElement("script");
  s.textContent = "window.__inline = 'yes'";
  document.body.appendChild(s);
  report("inline", window.__inline);
  // Another origin is never shown; a link to it goes to the system.
  const a = document.createElement("a");
  a.href = "https://example.org/linked";
  document.body.appendChild(a);
  a.click();
  location.href = "https://example.net/elsewhere";
  setTimeout(() => report("still", location.href), 1500);
})();
"""
        with Desktop(script) as app:
            app.start()
            loaded = app.report("loaded")
            self.assertEqual(loaded, {"href": "bramblecot://localhost/index.html", "bridge": "object"})

            wid = x_window()
            info = window_info(wid)
            self.assertEqual((info["Width"], info["Height"]), ("1180", "760"))
            self.assertEqual(info["Map State"], "IsViewable")
            props = subprocess.run(["xprop", "-id", wid, "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS", "WM_NAME"],
                                   capture_output=True, text=True).stdout
            # No frame: the decorations flag is set and says none.
            self.assertIn("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0", props)
            self.assertIn("program specified minimum size: 960 by 600", props)
            self.assertIn('WM_NAME(STRING) = "Bramblecot"', props)

            self.assertEqual(app.report("list"), {"ok": True, "value": []})
            self.assertTrue(app.report("add")["ok"], app.report("add"))
            self.assertEqual([d["host"] for d in app.report("list2")["value"]], ["shop.test"])
            self.assertEqual(app.report("event"), {"type": "domains_changed"})
            self.assertEqual(app.report("refused"), [
                {"ok": False, "error": "shell operation shell:clipboard.read_text is not allowed"},
                {"ok": False, "error": app.report("refused")[1]["error"]},
                {"ok": False, "error": "shell operation shell:window.set_size is not allowed"},
            ])
            self.assertIn("file:///etc/passwd", app.report("refused")[1]["error"])
            self.assertEqual(app.report("allowed"), [
                {"ok": True, "value": "0.1.1"}, {"ok": True, "value": None}, {"ok": True, "value": None},
                {"ok": True, "value": False}])
            headers = app.report("headers")
            self.assertEqual(headers["page"][0], 200)
            self.assertEqual(headers["missing"][0], 404)
            for status, policy in headers.values():
                self.assertIn("default-src 'none'", policy)
                self.assertIn("script-src 'self'", policy)
            self.assertEqual(app.report("inline"), "no")
            self.assertEqual(app.report("still"), "bramblecot://localhost/index.html")
            harness.wait_until(lambda: os.path.exists(app.opened) and len(open(app.opened).read().split()) >= 2,
                               "the opened addresses")
            with open(app.opened) as f:
                self.assertEqual(f.read().split(), ["https://example.com/docs", "https://example.org/linked"])

            clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                                  timeout=10)
            self.assertEqual(clip.stdout, "copied from the page")

            shot = app.screenshot("desktop-window.png")
            self.assertGreater(distinct_colours(shot), 8, shot)

    def test_close_hides_second_start_shows_and_sigint_exits(self):
        with TrayHost("watcher"), Desktop(CLOSE_SCRIPT) as app:
            wid = app.start_and_close()
            # The program, its proxy with it, runs on.
            self.assertIsNone(app.proc.poll())
            r = harness.request(app.http_port, "nobody.test")
            self.assertEqual(r.status, 404)

            started = time.monotonic()
            second = subprocess.run([DESKTOP, "--ignored", "argument"], env=app.env(), capture_output=True,
                                    timeout=30, cwd=app.root)
            self.assertEqual(second.returncode, 0, second)
            # The second start hands over and ends. GTK's own start-up takes
            # seconds on a busy machine: the bound catches a start that hangs,
            # not a slow one.
            self.assertLess(time.monotonic() - started, 12)
            harness.wait_until(lambda: window_info(wid)["Map State"] == "IsViewable", "the window to show again")

            daemon_json = os.path.join(app.data_dir, "daemon.json")
            harness.wait_until(lambda: os.path.exists(daemon_json) or "local API not started" in app.log(),
                               "the local API", 30)
            app.proc.send_signal(signal.SIGINT)
            self.assertEqual(app.proc.wait(timeout=30), 0, app.log())
            self.assertFalse(os.path.exists(daemon_json))
            # The runtime folder went with what it held.
            self.assertFalse(os.path.exists(os.path.join(app.runtime_dir, "bramblecot")))

    def test_a_stop_signal_ignored_at_start_stays_ignored(self):
        # As `nohup` starts it: closing the terminal must not end the
        # program, while SIGTERM still runs its exit sequence.
        with Desktop("", argv_prefix=["nohup"]) as app:
            app.start()
            pid = app.proc.pid
            self.assertIn(signal.SIGHUP, harness.signal_set(pid, "SigIgn"))
            self.assertIn(signal.SIGTERM, harness.signal_set(pid, "SigCgt"))
            app.proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            self.assertIsNone(app.proc.poll(), app.log())
            self.assertIn(signal.SIGHUP, harness.signal_set(pid, "SigIgn"))
            self.assertIsNotNone(x_window())
            app.proc.send_signal(signal.SIGTERM)
            self.assertEqual(app.proc.wait(timeout=30), 0, app.log())
            self.assertFalse(os.path.exists(app.daemon_json), app.log())

    def test_page_moves_and_resizes_the_window_from_a_press(self):
        # As the page's title bar and edges do: a press asks the shell to
        # move the window, or to resize it from the bottom right corner.
        script = """
document.addEventListener("mousedown", e => {
  const resize = e.clientX > innerWidth - 40 && e.clientY > innerHeight - 40;
  const call = resize ? B.invoke("shell:window.start_resize_dragging", {direction: "SouthEast"})
                      : B.invoke("shell:window.start_dragging", {});
  call.then(() => report(resize ? "resizing" : "dragging", null));
});
report("ready", null);
"""
        with Desktop(script) as app:
            app.start()
            app.report("ready")
            wid = x_window()
            before = window_info(wid)
            x0, y0 = int(before["Absolute upper-left X"]), int(before["Absolute upper-left Y"])

            def drag(x, y, dx, dy, step):
                subprocess.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"], check=True)
                app.report(step)
                for i in range(1, 11):
                    subprocess.run(["xdotool", "mousemove", str(x + dx * i // 10), str(y + dy * i // 10)], check=True)
                    time.sleep(0.02)
                subprocess.run(["xdotool", "mouseup", "1"], check=True)

            drag(x0 + 300, y0 + 20, 120, 80, "dragging")
            harness.wait_until(lambda: (window_info(wid)["Absolute upper-left X"],
                                        window_info(wid)["Absolute upper-left Y"]) == (str(x0 + 120), str(y0 + 80)),
                               "the window to move")
            drag(x0 + 120 + 1180 - 5, y0 + 80 + 760 - 5, 60, 40, "resizing")
            harness.wait_until(lambda: (window_info(wid)["Width"], window_info(wid)["Height"]) == ("1240", "800"),
                               "the window to grow")

    def test_restart_starts_the_program_anew_in_this_process(self):
        # The first run leaves a domain behind and restarts; the program that
        # follows finds it. The restart gave the single-instance claim up
        # first, so the new program claims it instead of handing over.
        with Desktop(RESTART_SCRIPT) as app:
            app.start()
            app.report("restarting")
            self.assertEqual(app.report("restarted"), ["again.test"])
            self.assertIsNone(app.proc.poll())
            self.assertIsNotNone(x_window())
            app.proc.send_signal(signal.SIGTERM)
            self.assertEqual(app.proc.wait(timeout=30), 0, app.log())

    def test_stop_signal_while_restarting_ends_the_program(self):
        # SIGTERM as the restart begins: it reaches the program while its
        # shell still runs, while the restart is pending (the exit sequence
        # running, then the way to execv), or the program started anew. At
        # each of those steps it ends the program through its exit sequence,
        # none restarts it for good.
        with Desktop(RESTART_SCRIPT) as app:
            app.start()
            app.report("restarting")
            app.proc.send_signal(signal.SIGTERM)
            self.assertEqual(app.proc.wait(timeout=30), 0, app.log())
            self.assertFalse(os.path.exists(app.daemon_json), app.log())

    def test_crashed_holder_does_not_block_the_next_start(self):
        with Desktop("") as app:
            app.start()
            app.proc.send_signal(signal.SIGKILL)
            app.proc.wait(timeout=30)
            harness.wait_until(lambda: x_window() is None, "the window to go")
            app.start(write_config=False)
            self.assertIsNone(app.proc.poll())
            app.proc.send_signal(signal.SIGTERM)
            self.assertEqual(app.proc.wait(timeout=30), 0, app.log())


class Install(unittest.TestCase):

    def test_install_puts_the_entry_and_the_icons_in_place(self):
        build = os.environ.get("BRAMBLECOT_BUILD_DIR", os.path.join(harness.REPO, "build"))
        with tempfile.TemporaryDirectory(prefix="bc-install-") as root:
            subprocess.run(["cmake", "--install", build, "--prefix", "/usr/local"], check=True, capture_output=True,
                           env=dict(os.environ, DESTDIR=root))
            share = os.path.join(root, "usr", "local", "share")
            entry = os.path.join(share, "applications", "bramblecot.desktop")
            r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stdout), (0, ""))
            with open(entry) as f:
                lines = f.read().splitlines()
            self.assertIn("Exec=bramblecot-desktop", lines)
            self.assertIn("Icon=bramblecot", lines)
            for size in (32, 128, 256):
                icon = os.path.join(share, "icons", "hicolor", f"{size}x{size}", "apps", "bramblecot.png")
                out = subprocess.run(["identify", "-format", "%w %h", icon], capture_output=True, text=True)
                self.assertEqual(out.stdout, f"{size} {size}")
            self.assertTrue(os.path.exists(os.path.join(share, "icons", "hicolor", "scalable", "apps",
                                                        "bramblecot.svg")))


class Tray(unittest.TestCase):

    ITEM = "/org/ayatana/NotificationItem/main"

    def test_tray_menu_title_middle_click_and_quit(self):
        with TrayHost("watcher") as host, Desktop(CLOSE_SCRIPT) as app:
            wid = app.start_and_close()
            name = bus_name_of(app.proc.pid)
            self.assertIsNotNone(name)
            # The icon went to the desktop's tray host (the indicator may
            # register it more than once, and does so on its own time).
            harness.wait_until(lambda: host.items(), "the icon to register", 30)
            self.assertEqual(set(host.items()), {name + self.ITEM})
            self.assertIn("tray-icon.png", os.listdir(os.path.join(app.runtime_dir, "bramblecot")))

            title = gdbus("--dest", name, "--object-path", self.ITEM, "--method", "org.freedesktop.DBus.Properties.Get",
                          "org.kde.StatusNotifierItem", "Title")
            self.assertEqual(title, "(<'Bramblecot'>,)")
            layout = gdbus("--dest", name, "--object-path", self.ITEM + "/Menu", "--method",
                           "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
            labels = [part.split("'")[1] for part in layout.split("'label': <")[1:]]
            self.assertEqual(labels, ["Open Bramblecot", "Quit"], layout)
            self.assertEqual(layout.count("'type': <'separator'>"), 1, layout)

            # The middle click opens the window, as a left click would.
            gdbus("--dest", name, "--object-path", self.ITEM, "--method", "org.kde.StatusNotifierItem.SecondaryActivate",
                  "0", "0")
            harness.wait_until(lambda: window_info(wid)["Map State"] == "IsViewable", "the window to show")

            quit_id = self.item_id(layout, "Quit")
            try:
                gdbus("--dest", name, "--object-path", self.ITEM + "/Menu", "--method", "com.canonical.dbusmenu.Event",
                      str(quit_id), "clicked", "<0>", "0")
            except AssertionError as e:
                # Quit may end the program before the menu's reply leaves it.
                if "NoReply" not in str(e):
                    raise
            self.assertEqual(app.proc.wait(timeout=30), 0, app.log())
            # The exit sequence took away what the program put in its
            # runtime folder (the icon, the single-instance socket and
            # lock), and then the folder itself.
            self.assertFalse(os.path.exists(os.path.join(app.runtime_dir, "bramblecot")))

    def test_close_without_a_tray_host_ends_the_program(self):
        # A stock GNOME session: no watcher, no XEmbed tray. Nothing would
        # bring a hidden window back, so closing it runs the exit sequence.
        with Desktop(CLOSE_SCRIPT) as app:
            app.start()
            daemon_json = os.path.join(app.data_dir, "daemon.json")
            harness.wait_until(lambda: os.path.exists(daemon_json), "the local API", 30)
            self.assertEqual(app.proc.wait(timeout=60), 0, app.log())
            log = app.log()
            self.assertIn(" INFO bramblecot_desktop_lib: no tray host shows the tray icon: closing the window ends "
                          "the program", log)
            self.assertIn(" INFO bramblecot_desktop_lib: the window was closed and no tray host shows the tray icon: "
                          "exiting", log)
            self.assertFalse(os.path.exists(daemon_json))

    def test_close_with_only_an_xembed_tray_hides(self):
        # The indicator's fallback icon shows in an XEmbed tray.
        with TrayHost("xembed"), Desktop(CLOSE_SCRIPT) as app:
            app.start_and_close()
            self.assertIsNone(app.proc.poll())
            self.assertNotIn("no tray host", app.log())
            app.proc.send_signal(signal.SIGTERM)
            self.assertEqual(app.proc.wait(timeout=30), 0, app.log())

    def test_close_follows_a_watcher_that_comes_and_goes(self):
        # Each new domain makes the page close the window.
        script = """
B.listen("core-event", e => {
  if (e.type === "domains_changed") B.invoke("shell:window.close", {}).then(() => report("closed", null));
});
report("ready", null);
"""
        host = TrayHost("watcher")
        with Desktop(script) as app:
            app.start()
            app.report("ready")
            wid = x_window()
            app.wait_for_api()
            harness.wait_until(lambda: "no tray host shows the tray icon" in app.log(), "the note on the tray host")

            # A watcher appears: the icon registers with it, and close hides.
            host.start()
            try:
                harness.wait_until(lambda: host.items(), "the icon to register", 30)
                harness.wait_until(lambda: "a tray host shows the tray icon: closing the window hides it" in app.log(),
                                   "the note on the new tray host")
                r = app.api("POST", "/v1/domains", {"host": "one.test", "target": "localhost:4000"})
                self.assertEqual(r.status, 201, r.body)
                # The close travels from the core's event through the page
                # and back to the shell, which on a loaded machine takes
                # longer than a plain wait allows: the page's answer to it is
                # awaited with a page step's limit before the window is.
                app.report("closed")
                harness.wait_until(lambda: window_info(wid)["Map State"] == "IsUnMapped", "the window to hide")
                self.assertIsNone(app.proc.poll())
                second = subprocess.run([DESKTOP], env=app.env(), capture_output=True, timeout=30, cwd=app.root)
                self.assertEqual(second.returncode, 0, second)
                harness.wait_until(lambda: window_info(wid)["Map State"] == "IsViewable", "the window to show again")
            finally:
                host.stop()

            # It goes: the next close ends the program.
            harness.wait_until(lambda: app.log().count("no tray host shows the tray icon: closing the window") == 2,
                               "the note on the tray host gone")
            r = app.api("POST", "/v1/domains", {"host": "two.test", "target": "localhost:4001"})
            self.assertEqual(r.status, 201, r.body)
            self.assertEqual(app.proc.wait(timeout=60), 0, app.log())
            self.assertIn("the window was closed and no tray host shows the tray icon: exiting", app.log())
            self.assertFalse(os.path.exists(app.daemon_json))

    @staticmethod
    def item_id(layout, label):
        at = layout.index("'label': <'" + label + "'>")
        start = layout.rindex("(", 0, at)
        return int(layout[start + 1:layout.index(",", start)])


class Updates(unittest.TestCase):
    """The updater against a local HTTPS server (FakeUpdateServer) whose
    authority the program trusts through SSL_CERT_FILE, with packages signed
    by Debian's minisign."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="bc-updates-")
        for key in ("good", "other"):
            subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".sec"],
                           check=True, capture_output=True, cwd=cls.dir)
        cls.server = FakeUpdateServer(os.path.join(cls.dir, "server"))
        cls.base = cls.server.base

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def sign(self, data, key="good"):
        path = os.path.join(self.dir, "package")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-W", "-s", os.path.join(self.dir, key + ".sec"), "-m", path],
                       check=True, capture_output=True)
        with open(path + ".minisig", "rb") as f:
            return f.read()

    def publish(self, version, package, signature):
        import base64
        self.server.publish("/pkg", package)
        self.server.publish("/latest.json", json.dumps({
            "version": version, "notes": "Faster tunnels", "pub_date": "2026-03-01T09:00:00Z",
            "platforms": {"linux-x86_64": {"url": self.base + "/pkg",
                                           "signature": base64.b64encode(signature).decode()}}}).encode())

    def desktop(self):
        """The program from a copy in a folder of its own, which an update
        may replace."""
        import base64
        app_dir = tempfile.mkdtemp(prefix="bc-app-")
        self.addCleanup(shutil.rmtree, app_dir, True)
        program = os.path.join(app_dir, "bramblecot-desktop")
        shutil.copy2(DESKTOP, program)
        with open(os.path.join(self.dir, "good.pub"), "rb") as f:
            key = base64.b64encode(f.read()).decode()
        script = """
(async () => {
  const progress = [];
  await B.listen("updater-progress", e => progress.push(e));
  const check = await settle(B.invoke("shell:updater.check", {}));
  report("check", check);
  const install = await settle(B.invoke("shell:updater.download_and_install", {}));
  report("install", {install, progress});
  if (install.ok) B.invoke("shell:process.restart", {});
})();
"""
        app = Desktop(script, program=program, extra_env={
            "SSL_CERT_FILE": self.server.ca,
            "BRAMBLECOT_TEST_UPDATE_ENDPOINT": self.base + "/latest.json",
            "BRAMBLECOT_TEST_UPDATE_PUBLIC_KEY": key,
        })
        return app, program

    def test_newer_signed_package_is_installed_and_the_program_restarts_into_it(self):
        marker = tempfile.mktemp(prefix="bc-restarted-")
        self.addCleanup(lambda: os.path.exists(marker) and os.remove(marker))
        # Large enough to arrive in several pieces, each one reported.
        package = ("#!/bin/sh\necho 0.2.0 > " + marker + "\nexit 0\n#" + "x" * 400000 + "\n").encode()
        self.publish("0.2.0", package, self.sign(package))
        app, program = self.desktop()
        with app:
            app.start()
            check = app.report("check")
            self.assertEqual(check, {"ok": True, "value": {
                "version": "0.2.0", "current_version": "0.1.1", "date": "2026-03-01T09:00:00Z",
                "body": "Faster tunnels"}})
            install = app.report("install")
            self.assertEqual(install["install"], {"ok": True, "value": None})
            events = install["progress"]
            self.assertEqual(events[0], {"event": "Started", "content_length": len(package)})
            self.assertEqual(events[-1], {"event": "Finished"})
            self.assertEqual(sum(e["chunk_length"] for e in events if e["event"] == "Progress"), len(package))
            self.assertGreater(len(events), 3, events)
            # The restart runs the new program in place of the old one.
            self.assertEqual(app.proc.wait(timeout=60), 0, app.log())
            with open(program, "rb") as f:
                self.assertEqual(f.read(), package)
            with open(marker) as f:
                self.assertEqual(f.read(), "0.2.0\n")

    def refused(self, version, package, signature, error_start):
        self.publish(version, package, signature)
        app, program = self.desktop()
        before = sha256(program)
        with app:
            app.start()
            install = app.report("install")["install"]
            self.assertFalse(install["ok"])
            self.assertTrue(install["error"].startswith(error_start), install["error"])
            self.assertIsNone(app.proc.poll())
            app.proc.send_signal(signal.SIGTERM)
            self.assertEqual(app.proc.wait(timeout=30), 0)
        self.assertEqual(sha256(program), before)
        return app

    def test_tampered_package_is_refused(self):
        package = b"#!/bin/sh\necho 0.2.0\n"
        self.refused("0.2.0", package + b"# and more", self.sign(package),
                     "the update package does not verify: the signature does not match the file")

    def test_package_signed_with_another_key_is_refused(self):
        package = b"#!/bin/sh\necho 0.2.0\n"
        self.refused("0.2.0", package, self.sign(package, key="other"),
                     "the update package does not verify: the signature is from key ")

    def test_downgrade_is_not_offered(self):
        package = b"#!/bin/sh\necho 0.1.0\n"
        self.publish("0.1.0", package, self.sign(package))
        app, program = self.desktop()
        before = sha256(program)
        with app:
            app.start()
            self.assertEqual(app.report("check"), {"ok": True, "value": None})
            self.assertEqual(app.report("install")["install"],
                             {"ok": False, "error": "there is no newer version to install"})
            app.proc.send_signal(signal.SIGTERM)
            app.proc.wait(timeout=30)
        self.assertEqual(sha256(program), before)

    def test_unwritable_program_folder_is_a_clear_error(self):
        # The program's folder made read-only for the program alone, by a
        # read-only bind mount in a mount namespace of its own.
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("mount namespaces are not available here")
        package = b"#!/bin/sh\necho 0.2.0\n"
        self.publish("0.2.0", package, self.sign(package))
        app, program = self.desktop()
        folder = os.path.dirname(program)
        app.argv_prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                           'mount --bind -o ro "$0" "$0" && exec "$1"', folder]
        before = sha256(program)
        with app:
            app.start()
            install = app.report("install")["install"]
            self.assertEqual(install, {"ok": False, "error": "cannot write `" + folder +
                                       "`: Read-only file system (os error 30)"})
            app.proc.send_signal(signal.SIGTERM)
            app.proc.wait(timeout=30)
        self.assertEqual(sha256(program), before)


HTTP_DATE = r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$"


class Locale(unittest.TestCase):
    """The GTK shell takes its locale from the environment; what goes on the
    wire must not."""

    def test_a_german_desktop_answers_with_english_dates(self):
        locpath = tempfile.mkdtemp(prefix="bc-locale-")
        self.addCleanup(shutil.rmtree, locpath, ignore_errors=True)
        # localedef exits with 1 when it only warned; the folder is what counts.
        build = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locpath, "de_DE.UTF-8")],
                               capture_output=True, text=True)
        self.assertTrue(os.path.isdir(os.path.join(locpath, "de_DE.UTF-8")), build.stderr)
        german = {"LANG": "de_DE.UTF-8", "LOCPATH": locpath}
        probe = subprocess.run(["date", "-u", "-d", "@1797327005", "+%a, %d %b"], env=german, capture_output=True,
                               text=True)
        self.assertEqual(probe.stdout.strip(), "Di, 15 Dez")

        # A target that sends no date of its own, so the proxy adds one.
        target = harness.RawTarget()
        self.addCleanup(target.close)
        with Desktop(extra_env=german) as app:
            app.domains = [harness.domain("app.test", target.port)]
            app.start()
            # The program runs under the German locale: its files are mapped.
            with open(f"/proc/{app.proc.pid}/maps") as f:
                self.assertIn(locpath, f.read())
            answers = {
                "forwarded": harness.request(app.http_port, "app.test", "/"),
                "the proxy's own page": harness.request(app.http_port, "nobody.test", "/"),
            }
            info = app.wait_for_api()
            answers["local API"] = harness.request(info["port"], f"127.0.0.1:{info['port']}", "/v1/ping")
            for name, r in answers.items():
                with self.subTest(name):
                    self.assertRegex(r.header("date") or "", HTTP_DATE)
            app.proc.send_signal(signal.SIGTERM)
            self.assertEqual(app.proc.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
