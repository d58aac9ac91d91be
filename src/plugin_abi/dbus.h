/* The C interface between the agent and the D-Bus plugin (liborvelle-dbus.so, on GDBus): what a
 * desktop tells over the session bus rather than through the display server. In a GNOME session
 * that is the focused window (from the orvelle GNOME Shell extension), the idle time (Mutter's
 * IdleMonitor) and screenshots (the desktop portal); in KDE Plasma the focused window (from the
 * orvelle-focus KWin script, which calls the agent back) and screenshots (KWin's ScreenShot2).
 * The agent loads it only when a session asks for it, so the headless core never needs GLib.
 */
#ifndef ORVELLE_PLUGIN_ABI_DBUS_H
#define ORVELLE_PLUGIN_ABI_DBUS_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_abi/capture.h"
#include "plugin_abi/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLE_DBUS_ABI 1u
/* The entry function (an OrvellePluginEntryFn) returns the header of an OrvelleDbusApi. */
#define ORVELLE_DBUS_ENTRY "orvelle_dbus_plugin"

/* The answers of the calls below. */
enum {
  ORVELLE_BUS_OK = 0,     /* answered */
  ORVELLE_BUS_ABSENT = 1, /* nobody owns the name asked: the service is not running */
  ORVELLE_BUS_FAILED = 2, /* the call failed; the reason is in `error` */
  ORVELLE_BUS_REFUSED = 3 /* the service said no (a permission not given) */
};

/* The well-known name, object and interface of the GNOME Shell extension. */
#define ORVELLE_FOCUS_BUS_NAME "org.orvelle.Focus"
#define ORVELLE_FOCUS_EXTENSION_UUID "orvelle-focus@orvelle.example"

/* The KWin script that tells the agent the focused window: the plugin name it is loaded under
 * (what `isScriptLoaded` and `unloadScript` take), and the name, object, interface and method
 * on the agent's side that it calls with (b has_window, s resource class, s caption, i pid) on
 * every activation and caption change. */
#define ORVELLE_KWIN_SCRIPT_NAME "orvelle-focus"
#define ORVELLE_KWIN_SINK_BUS_NAME "org.orvelle.Agent"
#define ORVELLE_KWIN_SINK_PATH "/org/orvelle/Agent/KWin"
#define ORVELLE_KWIN_SINK_INTERFACE "org.orvelle.KWinFocus"
#define ORVELLE_KWIN_SINK_METHOD "Focus"

/* One connection to the session bus. */
typedef struct OrvelleBus OrvelleBus;

/* The focused window: whether there is one, its application (the WM class as the compositor
 * gives it), title and process id (0: unknown). Strings are UTF-8, valid during the call. */
typedef void (*OrvelleFocusSink)(void* user, int has_window, const char* app, const char* title,
                                 uint32_t pid);

typedef struct OrvelleDbusApi {
  OrvellePluginHeader header; /* ORVELLE_DBUS_ABI, sizeof(OrvelleDbusApi) */
  /* Connects to the session bus (DBUS_SESSION_BUS_ADDRESS); NULL with a one-line reason. */
  OrvelleBus* (*open)(char* error, size_t error_size);
  void (*close)(OrvelleBus* bus);
  /* Whether anyone owns `name` on the bus: 1 yes, 0 no, -1 the bus does not answer. */
  int (*name_has_owner)(OrvelleBus* bus, const char* name);
  /* The extension's Get(): ORVELLE_BUS_OK with the sink called once. */
  int (*gnome_focus)(OrvelleBus* bus, OrvelleFocusSink sink, void* user, char* error,
                     size_t error_size);
  /* Mutter's IdleMonitor: milliseconds since the last input. */
  int (*gnome_idle_ms)(OrvelleBus* bus, uint64_t* idle_ms, char* error, size_t error_size);
  /* What GNOME Shell says of an extension: *state is its "state" (1 enabled, 2 disabled,
   * 3 error, 4 out of date, 6 initialized...), or -1 when the shell does not know it (not
   * installed, or installed after the shell started). `detail` gets the shell's error text for
   * an extension that failed. ORVELLE_BUS_ABSENT when no GNOME Shell runs. */
  int (*gnome_extension_state)(OrvelleBus* bus, const char* uuid, int* state, char* detail,
                               size_t detail_size);
  /* The portal's stored answer for screenshots of programs outside a sandbox: *permission is
   * 1 (allowed), 0 (refused) or -1 (never asked). ORVELLE_BUS_ABSENT without a permission
   * store. */
  int (*screenshot_permission)(OrvelleBus* bus, int* permission, char* error, size_t error_size);
  /* The portal's Screenshot without a dialog of its own: waits up to `timeout_ms` for the
   * answer and writes the local path of the picture it saved into `path`. While the user has
   * not answered, the desktop may ask them first. ORVELLE_BUS_REFUSED when refused or
   * cancelled. */
  int (*portal_screenshot)(OrvelleBus* bus, uint32_t timeout_ms, char* path, size_t path_size,
                           char* error, size_t error_size);

  /* ---- KWin (KDE Plasma); members added at the end, so the table keeps its version ---- */

  /* KWin's major version (5, 6...) as its support information tells it. ORVELLE_BUS_ABSENT when
   * no KWin owns org.kde.KWin. */
  int (*kwin_version)(OrvelleBus* bus, int* major, char* error, size_t error_size);
  /* Takes ORVELLE_KWIN_SINK_BUS_NAME, exports the object the script calls (answering only
   * KWin's own connection), loads `script_path` into KWin as ORVELLE_KWIN_SCRIPT_NAME and runs
   * it. A script of that name loaded before (by an agent that did not stop cleanly) is unloaded
   * first; another process holding the name is ORVELLE_BUS_FAILED. ORVELLE_BUS_ABSENT without
   * KWin. Started once per connection: a second call while started does nothing. */
  int (*kwin_focus_start)(OrvelleBus* bus, const char* script_path, char* error, size_t error_size);
  /* The window the script told last, the sink called once; waits up to `wait_ms` for the
   * script's first call after a start. ORVELLE_BUS_ABSENT when the script is not started, or
   * no longer runs (KWin restarted, or someone unloaded it): start it (again). */
  int (*kwin_focus)(OrvelleBus* bus, uint32_t wait_ms, OrvelleFocusSink sink, void* user,
                    char* error, size_t error_size);
  /* Unloads the script and gives the object and the name back; nothing when not started. The
   * connection's close does it too. */
  void (*kwin_focus_stop)(OrvelleBus* bus);
  /* KWin's ScreenShot2: the whole workspace (every output, as one picture of their bounding
   * rectangle) handed to `sink`, whose answer goes to *sink_result; with `probe` set, a 1x1
   * area only, to learn whether KWin allows it. ORVELLE_BUS_REFUSED when KWin does not let this
   * program capture (no .desktop file granting org.kde.KWin.ScreenShot2), with KWin's reason;
   * ORVELLE_BUS_ABSENT without ScreenShot2. */
  int (*kwin_screenshot)(OrvelleBus* bus, int probe, uint32_t timeout_ms, OrvelleCaptureSink sink,
                         void* user, int* sink_result, char* error, size_t error_size);
} OrvelleDbusApi;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_PLUGIN_ABI_DBUS_H */
