"""A drag source of another program: a small GTK window at the screen's top-left corner that
drags the files given as arguments (as text/uri-list). Prints "ready" once mapped."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402

PATHS = sys.argv[1:]

window = Gtk.Window(title="kt-drag-source")
window.set_default_size(160, 120)
window.move(0, 0)
window.set_keep_above(True)
window.add(Gtk.Label(label="drag me"))
window.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
window.drag_source_add_uri_targets()


def data_get(widget, context, data, info, time):
    data.set_uris([Gio.File.new_for_path(p).get_uri() for p in PATHS])


window.connect("drag-data-get", data_get)
window.connect("map-event", lambda *a: print("ready", flush=True))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
