"""A drop target of another program: a small GTK window at the screen's top-left corner that
accepts files (text/uri-list) and prints each drop's local paths as one JSON line. Prints
"ready" once mapped."""

import json

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402

window = Gtk.Window(title="kt-drop-target")
window.set_default_size(200, 200)
window.move(0, 0)
window.set_keep_above(True)
window.add(Gtk.Label(label="drop here"))
window.drag_dest_set(Gtk.DestDefaults.ALL, [], Gdk.DragAction.COPY)
window.drag_dest_add_uri_targets()


def received(widget, context, x, y, data, info, time):
    print(json.dumps([Gio.File.new_for_uri(u).get_path() for u in data.get_uris()]), flush=True)


window.connect("drag-data-received", received)
window.connect("map-event", lambda *a: print("ready", flush=True))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
