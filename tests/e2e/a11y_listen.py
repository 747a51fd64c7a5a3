"""Listens on the accessibility bus as a screen reader does: registers for the
events named on the command line (AT-SPI names such as object:state-changed)
and prints each one that arrives, a line each, as
    Member detail detail1 role|name
then "ready" once the registry has them all. Usage:
    a11y_listen.py BUS_ADDRESS EVENT...
Needs Debian's python3-dbus and python3-gi, so it runs under /usr/bin/python3.
"""

import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib


def main():
    address, events = sys.argv[1], sys.argv[2:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    registry = bus.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/registry")
    for event in events:
        # No properties wanted, from every application.
        registry.RegisterEvent(event, dbus.Array([], signature="s"), "",
                               dbus_interface="org.a11y.atspi.Registry")

    def describe(sender, path):
        try:
            obj = bus.get_object(sender, path)
            name = obj.Get("org.a11y.atspi.Accessible", "Name",
                           dbus_interface="org.freedesktop.DBus.Properties", timeout=5)
            role = obj.GetRoleName(dbus_interface="org.a11y.atspi.Accessible", timeout=5)
            return f"{role}|{name}"
        except dbus.DBusException as e:
            return f"?|{e.get_dbus_name()}"

    def heard(detail, detail1, detail2, data, *rest, member=None, sender=None, path=None):
        print(f"{member} {detail or '-'} {int(detail1)} {describe(sender, path)}", flush=True)

    for interface in ("org.a11y.atspi.Event.Object", "org.a11y.atspi.Event.Focus"):
        bus.add_signal_receiver(heard, dbus_interface=interface, member_keyword="member",
                                sender_keyword="sender", path_keyword="path")
    # Stdin closing ends the listener with the test.
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP,
                      lambda *a: loop.quit() or False)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    loop.run()


if __name__ == "__main__":
    main()
