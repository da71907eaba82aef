#!/usr/bin/python3
"""A StatusNotifierWatcher for the tray tests, on the session bus of
DBUS_SESSION_BUS_ADDRESS: it takes the watcher's name so that a tray icon
registers, and for each item that registers writes one JSON line to OUT:
{"bus": the item's unique name, "path": its object path, "title": its
Title, "menu": its Menu path, "items": [[id, label], ...] of the menu's
top level}. Ends on SIGTERM.

usage: sni_watcher.py OUT
"""
import json
import signal
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

out_path = sys.argv[1]
items = []
loop = GLib.MainLoop()


def get(conn, bus, path, iface, prop):
    v = conn.call_sync(bus, path, "org.freedesktop.DBus.Properties", "Get",
                       GLib.Variant("(ss)", (iface, prop)), GLib.VariantType("(v)"),
                       Gio.DBusCallFlags.NONE, 5000, None)
    return v.unpack()[0]


def describe(conn, bus, path):
    record = {"bus": bus, "path": path}
    try:
        record["title"] = get(conn, bus, path, "org.kde.StatusNotifierItem", "Title")
        menu = get(conn, bus, path, "org.kde.StatusNotifierItem", "Menu")
        record["menu"] = menu
        layout = conn.call_sync(bus, menu, "com.canonical.dbusmenu", "GetLayout",
                                GLib.Variant("(iias)", (0, 1, [])), None,
                                Gio.DBusCallFlags.NONE, 5000, None).unpack()
        record["items"] = [[child[0], child[1].get("label", "")] for child in layout[1][2]]
    except GLib.Error as e:
        record["error"] = e.message
    with open(out_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")
    return False


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item_path = service if service.startswith("/") else "/StatusNotifierItem"
        bus = sender if service.startswith("/") else service
        items.append(bus + item_path)
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (bus + item_path,)))
        # The item answers its properties once its registration call returned.
        GLib.timeout_add(200, describe, conn, bus, item_path)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)


def on_name(conn, name):
    with open(out_path + ".ready", "w", encoding="utf-8") as f:
        f.write("ready\n")


def on_lost(conn, name):
    sys.exit(3)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
loop.run()
