/* The boundary between the agent's tray and its back ends (one table per notification-area
 * toolkit). The agent builds the whole model (the 64x64 picture, the tooltip, the menu entries with
 * their states); a back end only shows it and reports which entry was chosen.
 *
 * Where the tables live:
 *   - "xorg": liborvelle-tray_xorg.so, entry ORVELLE_TRAY_PLUGIN_ENTRY;
 *   - "gtk": the GTK plugin liborvelle-gtk_ui.so, entry ORVELLE_TRAY_GTK_ENTRY, on its one GTK
 *     host;
 *   - "appindicator": liborvelle-tray_sni.so (a StatusNotifierItem over GDBus, no toolkit),
 *     entry ORVELLE_TRAY_PLUGIN_ENTRY;
 *   - "win32": linked into the Windows agent, served under the name liborvelle-tray_win32 with
 *     entry ORVELLE_TRAY_PLUGIN_ENTRY;
 *   - any other name N: liborvelle-tray_N.so, entry ORVELLE_TRAY_PLUGIN_ENTRY (the recording back
 *     end of the tests is "recording").
 * The plugin registry (platform/plugin.h) loads them and checks the header (version, size,
 * availability). A back end's available() says whether its toolkit can work here: a display, the
 * libraries it looks up at run time. It starts nothing. Whether a host (a system tray, a
 * StatusNotifierWatcher) runs to show the icon in is host_running(): a panel often starts after
 * the agent at log-in, and an icon made before its host shows as soon as one starts.
 *
 * One icon per process. Only C types cross this boundary, and no exception ever does: every entry
 * reports failure as a 0 result with a NUL-terminated message in `error` (truncated to
 * `error_size` bytes). The agent's callbacks do not throw either.
 *
 * Threads: "the tray's thread" is the thread that calls create() and then run(); normally the main
 * thread. (For the GTK back ends it is the GTK host's thread: when the host already runs a UI
 * thread of its own, that thread is the tray's thread and run() only waits for stop().) Menu
 * activations and posted functions run on the tray's thread. set_image, set_tooltip, set_menu and
 * update_menu are called only on the tray's thread, from a posted function or an activation.
 * stop() and post() may be called from any thread.
 */
#ifndef ORVELLE_PLUGIN_ABI_TRAY_H
#define ORVELLE_PLUGIN_ABI_TRAY_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_abi/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLE_TRAY_PLUGIN_ABI 1u
#define ORVELLE_TRAY_PLUGIN_ENTRY "orvelle_tray_plugin"
#define ORVELLE_TRAY_GTK_ENTRY "orvelle_tray_gtk"

/* A picture: width*height pixels, rows top to bottom, 4 bytes R, G, B, A each, straight (not
 * premultiplied) alpha. The agent's pictures are 64x64; a back end scales them to its icon size. */
typedef struct OrvelleTrayImage {
  int32_t width;
  int32_t height;
  const uint8_t* rgba;
} OrvelleTrayImage;

/* One menu row. A separator has text NULL and nothing else that matters. */
typedef struct OrvelleTrayEntry {
  const char* text;   /* UTF-8 */
  int32_t enabled;    /* 0: shown greyed out and cannot be chosen */
  int32_t checkable;  /* the row has a check mark slot */
  int32_t checked;    /* the check mark shows (checkable rows only) */
  int32_t is_default; /* what a left click on the icon runs, where the toolkit has such a thing;
                         at most one row has it */
} OrvelleTrayEntry;

/* How a back end tells the agent that a row was chosen (through the menu, or the default row by a
 * left click): activate(context, index) with the index of the row in the latest menu given, on the
 * tray's thread. */
typedef struct OrvelleTrayHandler {
  void* context;
  void (*activate)(void* context, size_t index);
} OrvelleTrayHandler;

typedef struct OrvelleTrayPlugin {
  OrvellePluginHeader header; /* ORVELLE_TRAY_PLUGIN_ABI, sizeof(OrvelleTrayPlugin) */
  const char* toolkit;        /* a short name for messages, such as "Xlib XEmbed" */

  /* Creates the process's icon, named `id` (the toolkit's identifier of the icon), with its
   * picture, tooltip and menu, and makes the calling thread the tray's thread. Everything passed is
   * copied. The icon shows as soon as the toolkit can show it (it may dock only once run() runs).
   * 0 when the toolkit cannot start or the icon cannot be made; called at most once. */
  int (*create)(const char* id, const OrvelleTrayImage* image, const char* tooltip,
                const OrvelleTrayEntry* entries, size_t count, OrvelleTrayHandler handler,
                char* error, size_t error_size);

  /* Runs the icon's event loop on the tray's thread until stop(), then removes the icon and
   * returns 1. 0 when the loop could not run or failed (the icon is gone then too). Functions
   * still queued by post() when it returns are dropped, never run. */
  int (*run)(char* error, size_t error_size);
  /* Ends run(). From any thread, at any time; before run() it makes run() return at once. */
  void (*stop)(void);

  /* Queues fn(context) to run once on the tray's thread and returns at once, without waiting for
   * it. 1 when queued; 0 when there is no icon or its loop has ended (fn will never run then). */
  int (*post)(void (*fn)(void* context), void* context);

  /* Replace the live icon's picture, tooltip or menu; on the tray's thread only. */
  int (*set_image)(const OrvelleTrayImage* image, char* error, size_t error_size);
  int (*set_tooltip)(const char* tooltip, char* error, size_t error_size);
  int (*set_menu)(const OrvelleTrayEntry* entries, size_t count, char* error, size_t error_size);
  /* Asks the toolkit to show the menu given last, also in a menu that is open now. */
  int (*update_menu)(char* error, size_t error_size);

  /* 1 when a host to show the icon in runs now, 0 when none does yet (the icon then shows once one
   * starts, and again after it restarts). Any thread; starts nothing. NULL: the system always has
   * one (the Windows taskbar). */
  int (*host_running)(void);
} OrvelleTrayPlugin;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_PLUGIN_ABI_TRAY_H */
