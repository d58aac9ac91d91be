/* The boundary between the agent and its user-interface plugins (one shared object per toolkit).
 *
 * A plugin exports one C function, ORVELLE_UI_PLUGIN_ENTRY (an OrvellePluginEntryFn), that returns
 * the header of a static OrvelleUiPlugin table; platform/plugin.h loads and checks it (version,
 * size, availability).
 *
 * Only C types cross this boundary, and no exception ever does: every entry catches its own
 * failures and reports them as a 0 result with a NUL-terminated message in `error` (truncated to
 * `error_size` bytes). Callbacks passed in must not throw either.
 *
 * Threads: the toolkit is used from one thread only, "the toolkit's thread", and the plugin owns
 * the one event loop that runs there. Which thread that is gets settled by the first use:
 *   - run_loop() called before anything else: the calling thread (normally the main thread, for a
 *     tray that needs it) runs the loop until quit_loop();
 *   - anything else first (init, countdown, call): the plugin starts a UI thread of its own and
 *     keeps it for the life of the process. A later run_loop() then does not run a second loop:
 *     it hands on_running to the UI thread and blocks its caller until quit_loop().
 * Every entry may be called from any thread unless its comment says otherwise; work for the
 * toolkit is handed to the toolkit's thread and the caller waits for it.
 */
#ifndef ORVELLE_AGENT_UI_PLUGIN_H
#define ORVELLE_AGENT_UI_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "platform/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 2: the table starts with the common plugin header, and call() was added. */
#define ORVELLE_UI_PLUGIN_ABI 2u
#define ORVELLE_UI_PLUGIN_ENTRY "orvelle_ui_plugin"

/* Told every number the countdown shows, on the thread that called countdown(). */
typedef void (*OrvelleUiTickFn)(void* context, int n);

typedef struct OrvelleUiPlugin {
  OrvellePluginHeader header; /* ORVELLE_UI_PLUGIN_ABI, sizeof(OrvelleUiPlugin) */
  const char* toolkit;        /* a short name for messages, such as "GTK 3.24.38" */

  /* Initialises the toolkit (starting the plugin's UI thread when no loop runs yet). 1 when it is
   * usable. */
  int (*init)(char* error, size_t error_size);

  /* Shows the full-screen going-offline countdown from `seconds` and blocks the calling thread
   * until it has closed. 1 when it was shown and ran to its end; 0 when it could not be shown.
   * Must not be called on the toolkit's thread. */
  int (*countdown)(int seconds, OrvelleUiTickFn on_tick, void* context, char* error,
                   size_t error_size);

  /* Gives the toolkit's event loop to a caller that wants to hold it (a tray on the main thread)
   * and blocks until quit_loop(); then returns 1. When nothing used the toolkit yet, the loop runs
   * on the calling thread, which thereby becomes the toolkit's thread. When the plugin's own UI
   * thread already runs, that thread stays the toolkit's thread and the caller just waits.
   * on_running (when given) is called once on the toolkit's thread as soon as the loop serves this
   * caller. 0 when the toolkit cannot start, another run_loop() holds the loop, or a loop held
   * earlier has ended. */
  int (*run_loop)(void (*on_running)(void* context), void* context, char* error, size_t error_size);
  /* Ends run_loop(). A loop run on the caller's thread stops (the toolkit is then finished for the
   * process); the plugin's own UI thread keeps running and only the waiting caller returns. Does
   * nothing when no run_loop() holds the loop. */
  void (*quit_loop)(void);

  /* Runs fn(context) on the toolkit's thread and waits until it has returned (at once, on the
   * calling thread, when that is the toolkit's thread), starting the toolkit as init() does. 1 when
   * fn ran; 0 when it could not (the toolkit cannot start, or its loop has ended). For the tray
   * back ends and windows that build their widgets in the plugin. */
  int (*call)(void (*fn)(void* context), void* context, char* error, size_t error_size);
} OrvelleUiPlugin;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_AGENT_UI_PLUGIN_H */
