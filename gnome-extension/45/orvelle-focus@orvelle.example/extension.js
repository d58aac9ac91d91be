// Tells the Orvelle agent which window has the focus (GNOME Shell 45 and later). A Wayland session
// shows no program the focused window of another; the shell knows it, and this extension serves
// it on the session bus as org.orvelle.Focus.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

// ---- focus core begin
// Everything below up to the end marker is the same text in both forms of the extension (the
// GNOME 43-44 one and the 45+ one); a test compares the two. It needs `Gio`, `GLib` and
// `global` from the surrounding file.

const FOCUS_BUS_NAME = 'org.orvelle.Focus';
const FOCUS_OBJECT_PATH = '/org/orvelle/Focus';
const FOCUS_INTERFACE = `
<node>
  <interface name="org.orvelle.Focus">
    <method name="Get">
      <arg type="b" name="has_window" direction="out"/>
      <arg type="s" name="app" direction="out"/>
      <arg type="s" name="title" direction="out"/>
      <arg type="u" name="pid" direction="out"/>
    </method>
    <signal name="Changed">
      <arg type="b" name="has_window"/>
      <arg type="s" name="app"/>
      <arg type="s" name="title"/>
      <arg type="u" name="pid"/>
    </signal>
  </interface>
</node>`;

// What the window has that the agent is told: the WM class as mutter has it (a native window's
// Wayland app id, an XWayland window's X11 class), untouched, so that the agent sees the same
// names it sees on other desktops; GNOME's own application ids would differ from those.
function focusStateOf(window) {
    if (!window)
        return [false, '', '', 0];
    const pid = window.get_pid();
    return [true, window.get_wm_class() || '', window.get_title() || '', pid > 0 ? pid : 0];
}

// Follows the focused window and serves it on the session bus. Only the focused window is
// watched (its title and class); a focus switch moves the watch to the new one.
class FocusService {
    constructor() {
        this._window = null;
        this._windowHandlers = [];
        this._announced = focusStateOf(null);

        this._dbus = Gio.DBusExportedObject.wrapJSObject(FOCUS_INTERFACE, this);
        this._dbus.export(Gio.DBus.session, FOCUS_OBJECT_PATH);
        this._focusHandler = global.display.connect('notify::focus-window', () => this._follow());
        this._follow();
        // The name last: once a client sees it, the object answers.
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, FOCUS_BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    destroy() {
        Gio.bus_unown_name(this._nameId);
        global.display.disconnect(this._focusHandler);
        this._unwatch();
        this._dbus.unexport();
        this._dbus = null;
    }

    // org.orvelle.Focus.Get
    Get() {
        return focusStateOf(this._window);
    }

    // Takes the window mutter has focused now. `closing` is a window being unmanaged: it may
    // still be the focus window for a moment, and must not be reported past its end.
    _follow(closing = null) {
        let window = global.display.get_focus_window();
        if (window && window === closing)
            window = null;
        if (window !== this._window) {
            this._unwatch();
            this._window = window;
            if (window) {
                this._windowHandlers = [
                    window.connect('notify::title', () => this._announce()),
                    window.connect('notify::wm-class', () => this._announce()),
                    window.connect('unmanaged', () => this._follow(window)),
                ];
            }
        }
        this._announce();
    }

    _unwatch() {
        for (const id of this._windowHandlers)
            this._window.disconnect(id);
        this._windowHandlers = [];
        this._window = null;
    }

    // Changed, only when what Get answers differs from what was last sent.
    _announce() {
        const state = focusStateOf(this._window);
        if (state.every((value, i) => value === this._announced[i]))
            return;
        this._announced = state;
        this._dbus.emit_signal('Changed', new GLib.Variant('(bssu)', state));
    }
}
// ---- focus core end

export default class OrvelleFocusExtension extends Extension {
    enable() {
        this._service = new FocusService();
    }

    disable() {
        this._service?.destroy();
        this._service = null;
    }
}
