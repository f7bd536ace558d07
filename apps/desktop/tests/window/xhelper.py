#!/usr/bin/env python3
"""X helper of the window tests, on the display in DISPLAY.

  xhelper.py focus NAME         give the named top-level window the input focus
  xhelper.py unfocus            move the focus to a window of the helper's own
  xhelper.py close NAME         send WM_DELETE_WINDOW, as a window manager does
  xhelper.py shot NAME FILE     write the window's picture as PNG, print its
                                centre pixel as rrggbb
  xhelper.py wmstate            answer _NET_WM_STATE full-screen requests as a
                                window manager does, printing "fullscreen 1"
                                or "fullscreen 0" for each, until killed
"""
import struct
import sys
import time
import zlib

from Xlib import X, Xatom, display, protocol


def find(d, name):
    root = d.screen().root
    stack = [root]
    while stack:
        w = stack.pop()
        try:
            if w.get_wm_name() == name and w.get_attributes().map_state == X.IsViewable:
                return w
            stack.extend(w.query_tree().children)
        except Exception:
            pass
    sys.exit("no window named " + name)


def png(path, width, height, rows):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def main():
    d = display.Display()
    cmd = sys.argv[1]
    if cmd == "focus":
        w = find(d, sys.argv[2])
        w.set_input_focus(X.RevertToParent, X.CurrentTime)
    elif cmd == "unfocus":
        root = d.screen().root
        other = root.create_window(0, 0, 10, 10, 0, d.screen().root_depth)
        other.map()
        d.sync()
        time.sleep(0.2)
        other.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        # The window must stay while the test looks: keep it until killed.
        print("ready", flush=True)
        time.sleep(float(sys.argv[2]) if len(sys.argv) > 2 else 30)
    elif cmd == "close":
        w = find(d, sys.argv[2])
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
    elif cmd == "wmstate":
        root = d.screen().root
        state = d.intern_atom("_NET_WM_STATE")
        full = d.intern_atom("_NET_WM_STATE_FULLSCREEN")
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        d.sync()
        print("ready", flush=True)
        on = {}
        while True:
            ev = d.next_event()
            if ev.type != X.ClientMessage or ev.client_type != state:
                continue
            action, first, second = ev.data[1][0], ev.data[1][1], ev.data[1][2]
            if full not in (first, second):
                continue
            wid = ev.window.id
            now = {0: False, 1: True, 2: not on.get(wid, False)}[action]
            on[wid] = now
            ev.window.change_property(state, Xatom.ATOM, 32, [full] if now else [])
            d.sync()
            print("fullscreen %d" % now, flush=True)
    elif cmd == "shot":
        w = find(d, sys.argv[2])
        g = w.get_geometry()
        img = w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF)
        data = img.data
        stride = len(data) // g.height
        rows = []
        for y in range(g.height):
            line = data[y * stride:y * stride + g.width * 4]
            out = bytearray(g.width * 3)
            out[0::3], out[1::3], out[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(out))
        png(sys.argv[3], g.width, g.height, rows)
        cx, cy = g.width // 2, g.height // 2
        r = rows[cy][cx * 3:cx * 3 + 3]
        print("%02x%02x%02x" % (r[0], r[1], r[2]))
    d.sync()


main()
