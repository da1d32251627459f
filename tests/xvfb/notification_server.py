#!/usr/bin/env python3
"""A desktop notification server (org.freedesktop.Notifications) on the session bus named by
DBUS_SESSION_BUS_ADDRESS, for the tests. Writes one line per event on standard output:
  ready
  notified ID {"app": ..., "summary": ..., "body": ..., "actions": [...], "timeout": ...}
  closed ID
and takes one command per line on standard input:
  click ID [ACTION]    emits ActionInvoked(ID, ACTION or "default"), as a click on it does
Ends when its input closes."""

import json
import sys
import threading

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""


def say(line):
    print(line, flush=True)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    next_id = [1]

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body, actions, _hints, timeout = params.unpack()
            nid = next_id[0]
            next_id[0] += 1
            say(f"notified {nid} " + json.dumps({"app": app, "summary": summary, "body": body, "actions": actions,
                                                 "timeout": timeout}))
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            say(f"closed {nid}")
            invocation.return_value(None)
            connection.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("test-notifications", "orbelune-tests", "1", "1.2")))

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object(PATH, node.interfaces[0], on_call, None, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != 1:
        say("name taken")
        return 1

    def click(nid, action):
        bus.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (nid, action)))
        bus.flush_sync(None)
        say(f"clicked {nid} {action}")
        return False

    def commands():
        for line in sys.stdin:
            words = line.split()
            if len(words) >= 2 and words[0] == "click":
                GLib.idle_add(click, int(words[1]), words[2] if len(words) > 2 else "default")
        GLib.idle_add(loop.quit)

    threading.Thread(target=commands, daemon=True).start()
    say("ready")
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
