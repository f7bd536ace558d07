#!/usr/bin/env python3
"""A StatusNotifierWatcher with a host, on the session bus, for the tray tests.

  fake_watcher.py OUT -- PROGRAM ARGS...

Owns the watcher's name, then runs the program and ends with its status.
When an item registers, writes OUT: {"title", "labels", "icon"} from the
item's properties and its menu layout, "icon" the file its theme folder and
icon name give. A file OUT.click holding a menu label is taken and that item
gets a "clicked" event; holding "secondary", the item is middle-clicked.
"""
import json
import os
import subprocess
import sys

from gi.repository import Gio, GLib

WATCHER = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

out = sys.argv[1]
program = sys.argv[sys.argv.index("--") + 1:]
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []
ids = {}
state = {"status": 1}


def write(path, data):
    with open(path + ".tmp", "w") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def labels_of(layout, found):
    _, props, children = layout
    if "label" in props:
        found.append((props["label"], layout[0]))
    for c in children:
        labels_of(c, found)


def inspect(name, path):
    # The item may register before its menu is on the bus: try again.
    try:
        return look(name, path)
    except GLib.Error as e:
        print("fake watcher: " + e.message, file=sys.stderr, flush=True)
        return True


def look(name, path):
    def prop(key):
        r = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", key)),
                          GLib.VariantType("(v)"), 0, 5000, None)
        return r.unpack()[0]
    menu = prop("Menu")
    rev, layout = bus.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                                GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None).unpack()
    found = []
    for child in layout[2]:
        labels_of(child, found)
    for label, item in found:
        ids[label] = (name, menu, item)
    icon = os.path.join(prop("IconThemePath"), prop("IconName") + ".png")
    ids["secondary"] = (name, path, None)
    write(out, json.dumps({"title": prop("Title"), "labels": [l for l, _ in found], "icon": icon}))
    return False


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        name, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(name + obj)
        invocation.return_value(None)
        GLib.timeout_add(50, inspect, name, obj)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def poll_click():
    try:
        with open(out + ".click") as f:
            label = f.read().strip()
        os.remove(out + ".click")
    except OSError:
        return True
    if label == "secondary" and label in ids:
        name, path, _ = ids[label]
        bus.call_sync(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                      GLib.Variant("(ii)", (0, 0)), None, 0, 5000, None)
    elif label in ids:
        name, menu, item = ids[label]
        bus.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), 0)), None, 0, 5000, None)
    return True


def on_child(pid, status):
    state["status"] = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status
    loop.quit()


def on_name(conn, name):
    child = subprocess.Popen(program)
    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, on_child)
    GLib.timeout_add(50, poll_click)


node = Gio.DBusNodeInfo.new_for_xml(WATCHER)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_name, None)
loop.run()
sys.exit(state["status"] if state["status"] >= 0 else 128 - state["status"])
