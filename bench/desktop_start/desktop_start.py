"""Launch to content of the desktop program; run by bench/desktop_start/run
under Xvfb and a session bus of its own.

Each start launches the desktop test program on one temporary data
directory (the first start makes its local authority, the later ones find
it) with a page script that reports, through the console the test program
writes to its standard output, when the document has run and when the main
layout (the navigation "Sections") has been drawn: two animation frames
after it is in the document. The bench watches the output and the X server:
the window's mapping, the document, the content, each from the launch.
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MARK = "BCBENCH "
PAGE_SCRIPT = """
(() => {
  const say = (what) => console.log("BCBENCH " + what);
  say("document");
  const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => say("content")));
  if (document.querySelector('nav[aria-label="Sections"]')) return drawn();
  const seen = new MutationObserver(() => {
    if (document.querySelector('nav[aria-label="Sections"]')) { seen.disconnect(); drawn(); }
  });
  seen.observe(document.documentElement, {childList: true, subtree: true});
})();
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def window_mapped():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Bramblecot$"], capture_output=True, text=True)
    return r.stdout.split()[0] if r.stdout.split() else None


def one_start(program, root, shot=None):
    log_path = os.path.join(root, "desktop.log")
    open(log_path, "w").close()
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "xdg"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "BRAMBLECOT_HOSTS_FILE": os.path.join(root, "hosts"),
        "BRAMBLECOT_TEST_PAGE_SCRIPT": os.path.join(root, "page.js"),
        "DISPLAY": os.environ["DISPLAY"],
        "XAUTHORITY": os.environ.get("XAUTHORITY", ""),
        "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
        "NO_COLOR": "1",
        "USER": "bench",
        "BRAMBLECOT_LOG": os.environ.get("BRAMBLECOT_LOG", "info"),
    }
    if os.getuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    seen = {}
    with open(log_path, "ab") as out:
        launched = time.monotonic()
        proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                cwd=root)
        try:
            deadline = launched + 60
            while "content" not in seen:
                now = time.monotonic()
                if now > deadline or proc.poll() is not None:
                    with open(log_path) as f:
                        raise SystemExit("no content within 60 s:\n" + f.read())
                with open(log_path) as f:
                    for line in f:
                        at = line.find(MARK)
                        if at >= 0:
                            seen.setdefault(line[at + len(MARK):].strip(), now - launched)
                if "mapped" not in seen and window_mapped():
                    seen["mapped"] = time.monotonic() - launched
                time.sleep(0.01)
            seen.setdefault("mapped", seen["content"])
            if shot:
                subprocess.run(["import", "-window", window_mapped(), shot], check=True, timeout=30)
        finally:
            proc.terminate()
            proc.wait(timeout=60)
    return seen


def main():
    program, starts = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    artefacts = os.environ.get("BRAMBLECOT_BENCH_ARTEFACTS", os.path.join(os.getcwd(), "bench-artefacts"))
    os.makedirs(artefacts, exist_ok=True)
    root = tempfile.mkdtemp(prefix="bc-desktop-start-")
    try:
        for sub in ("home", "config", "cache", "xdg/bramblecot"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        os.makedirs(os.path.join(root, "run"), mode=0o700)
        open(os.path.join(root, "hosts"), "w").close()
        with open(os.path.join(root, "page.js"), "w") as f:
            f.write(PAGE_SCRIPT)
        with open(os.path.join(root, "xdg", "bramblecot", "config.json"), "w") as f:
            json.dump({"tunnels": [], "domains": [], "projects": [], "links": [], "settings": {
                "http_port": free_port(), "https_port": free_port(), "proxy_enabled": True,
                "cloudflared_path": None, "ports_redirected": False, "onboarded": True}}, f, indent=2)
        runs = []
        for i in range(starts):
            shot = os.path.join(artefacts, "desktop-start-first.png" if i == 0 else "desktop-start.png")
            runs.append(one_start(program, root, shot if i in (0, 1) else None))
            time.sleep(0.5)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    load = open("/proc/loadavg").read().split()[:3]
    ms = lambda s: f"{s * 1000:7.0f} ms"  # noqa: E731
    print(f"desktop start, {starts} starts; load average {' '.join(load)} on {os.cpu_count()} CPUs")
    print(f"{'':28}{'mapped':>10}{'document':>11}{'content':>10}")
    first = runs[0]
    print(f"{'first start (new authority)':28}{ms(first['mapped'])}{ms(first['document'])}  {ms(first['content'])}")
    later = runs[1:] or runs
    for key in ("median", "max"):
        f = statistics.median if key == "median" else max
        row = [f(r[k] for r in later) for k in ("mapped", "document", "content")]
        print(f"{'later starts, ' + key:28}{ms(row[0])}{ms(row[1])}  {ms(row[2])}")
    print("screenshots: " + os.path.join(artefacts, "desktop-start-first.png") + ", " +
          os.path.join(artefacts, "desktop-start.png"))


if __name__ == "__main__":
    main()
