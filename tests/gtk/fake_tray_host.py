"""A desktop's tray host, for the tray tests: no desktop runs here.

    fake_tray_host.py watcher   a StatusNotifierWatcher on the session bus,
                                with a host registered; each item that
                                registers is printed as "item <service>"
    fake_tray_host.py xembed    an XEmbed system tray's claim: the owner of
                                the selection _NET_SYSTEM_TRAY_S<screen>

Prints "ready" once the name or the selection is held, then runs until
ended by a signal. Runs with Debian's python3 and PyGObject (python3-gi).
"""

import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def say(text):
    print(text, flush=True)


def run_watcher(loop):
    items = []
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item names its object path; its bus name is the caller.
            name = sender + service if service.startswith("/") else service
            items.append(name)
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (name,)))
            say("item " + name)
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }[prop]

    def on_bus(conn, name):
        conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda conn, name: say("ready"), lambda conn, name: loop.quit())


def run_xembed():
    Gtk.init()
    # GTK 3 gives a display one screen, screen 0.
    name = "_NET_SYSTEM_TRAY_S0"
    owner = Gtk.Invisible()
    owner.realize()
    if not Gtk.selection_owner_set(owner, Gdk.Atom.intern(name, False), Gdk.CURRENT_TIME):
        sys.exit("cannot own " + name)
    say("ready")
    return owner


def main():
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    keep = None
    if sys.argv[1:] == ["watcher"]:
        run_watcher(loop)
    elif sys.argv[1:] == ["xembed"]:
        keep = run_xembed()
    else:
        sys.exit(__doc__)
    loop.run()
    del keep


if __name__ == "__main__":
    main()
