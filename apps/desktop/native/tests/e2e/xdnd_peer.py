"""Another program's side of a drag: a small GTK window at the screen's top-left corner.

    xdnd_peer.py source PATH...   drags the files (text/uri-list)
    xdnd_peer.py target           accepts files and prints each drop's paths as one JSON line

Prints "ready" once mapped."""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402

MODE, PATHS = sys.argv[1], sys.argv[2:]

window = Gtk.Window(title=f"kt-drag-{MODE}")
window.set_default_size(200, 200)
window.move(0, 0)
window.set_keep_above(True)
window.add(Gtk.Label(label=MODE))

if MODE == "source":
    window.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    window.drag_source_add_uri_targets()
    window.connect("drag-data-get", lambda w, c, data, i, t: data.set_uris(
        [Gio.File.new_for_path(p).get_uri() for p in PATHS]))
else:
    window.drag_dest_set(Gtk.DestDefaults.ALL, [], Gdk.DragAction.COPY)
    window.drag_dest_add_uri_targets()
    window.connect("drag-data-received", lambda w, c, x, y, data, i, t: print(
        json.dumps([Gio.File.new_for_uri(u).get_path() for u in data.get_uris()]), flush=True))

window.connect("map-event", lambda *a: print("ready", flush=True))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
