#!/usr/bin/python3
"""A window at (x, y) whose whole area drags the files named on the command
line as a text/uri-list, as a file manager would. Prints {"ready":true} once
it is on screen; ends when stdin closes.

  drag_source.py X Y FILE...
"""
import json
import sys
import threading

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = [GLib.filename_to_uri(p, None) for p in sys.argv[3:]]

win = Gtk.Window(title="drag-source")
win.set_default_size(160, 120)
win.move(x, y)
area = Gtk.EventBox()
area.add(Gtk.Label(label="drag"))
win.add(area)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
area.drag_source_add_uri_targets()


def on_get(widget, context, data, info, time):
    data.set_uris(uris)


area.connect("drag-data-get", on_get)


def mapped(*_):
    GLib.timeout_add(300, lambda: print(json.dumps({"ready": True}), flush=True) and False)


win.connect("map-event", mapped)
win.show_all()
threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(Gtk.main_quit)), daemon=True).start()
Gtk.main()
