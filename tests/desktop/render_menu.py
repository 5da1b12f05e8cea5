"""Draws a menu as a panel would, from the tray's dbusmenu layout given as
JSON on standard input ([[label or null for a separator, enabled,
toggle-state or null], ...]), on the display in DISPLAY. Prints "drawn" once
the menu is on screen, then waits to be stopped."""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    items = json.load(sys.stdin)
    win = Gtk.Window(title="panel")
    win.set_default_size(420, 26)
    win.move(0, 0)
    box = Gtk.Box(spacing=6)
    # The item's icon, as the panel shows it, given as the first argument.
    bar = Gtk.Image.new_from_file(sys.argv[1])
    box.pack_start(Gtk.Label(label="  panel"), False, False, 0)
    box.pack_start(bar, False, False, 8)
    win.add(box)
    menu = Gtk.Menu()
    for label, enabled, toggle in items:
        if label is None:
            item = Gtk.SeparatorMenuItem()
        elif toggle is not None:
            item = Gtk.CheckMenuItem(label=label)
            item.set_active(bool(toggle))
        else:
            item = Gtk.MenuItem(label=label)
        item.set_sensitive(enabled)
        menu.append(item)
    menu.show_all()

    def mapped(top, _event):
        # The first frame painted after the menu's window is mapped puts its
        # pixels on screen.
        clock = top.get_window().get_frame_clock()
        done = []

        def painted(_clock):
            if not done:
                done.append(True)
                GLib.idle_add(lambda: print("drawn", flush=True) and False)

        clock.connect("after-paint", painted)
        top.queue_draw()
        return False

    menu.get_toplevel().connect("map-event", mapped)
    win.connect("map-event", lambda *_: menu.popup_at_widget(
        bar, 8, 1, None) or False)  # Gdk.Gravity.SOUTH_WEST = 7, NORTH_WEST = 1
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
