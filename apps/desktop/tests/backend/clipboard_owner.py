#!/usr/bin/env python3
"""Owns CLIPBOARD on the display in DISPLAY and offers several targets.

  clipboard_owner.py TARGET=FILE ...

Prints "owned" once it owns the selection and serves until another client
takes it. Small data only (no INCR transfers).
"""
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
clipboard = d.intern_atom("CLIPBOARD")
targets = d.intern_atom("TARGETS")
offers = {}
for arg in sys.argv[1:]:
    name, path = arg.split("=", 1)
    with open(path, "rb") as f:
        offers[d.intern_atom(name)] = f.read()

w.set_selection_owner(clipboard, X.CurrentTime)
d.sync()
if d.get_selection_owner(clipboard) != w:
    sys.exit("the selection was not taken")
print("owned", flush=True)

while True:
    e = d.next_event()
    if e.type == X.SelectionClear:
        break
    if e.type != X.SelectionRequest:
        continue
    prop = e.property if e.property != X.NONE else e.target
    if e.target == targets:
        e.requestor.change_property(prop, Xatom.ATOM, 32, [targets] + list(offers))
    elif e.target in offers:
        e.requestor.change_property(prop, e.target, 8, offers[e.target])
    else:
        prop = X.NONE
    e.requestor.send_event(event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                                 target=e.target, property=prop))
    d.flush()
