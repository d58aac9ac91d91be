/* The boundary between the agent and its user-interface plugins (one shared object per toolkit).
 *
 * A plugin exports one C function, ORVELLE_UI_PLUGIN_ENTRY, that returns a static table of function
 * pointers. The table starts with its ABI version and its own size: compatible additions append
 * members at the end, which only grows the size; incompatible changes raise ORVELLE_UI_PLUGIN_ABI.
 * The loader accepts a table whose version equals its own and whose size covers every member it
 * knows.
 *
 * Only C types cross this boundary, and no exception ever does: every entry catches its own
 * failures and reports them as a 0 result with a NUL-terminated message in `error` (truncated to
 * `error_size` bytes). Callbacks passed in must not throw either.
 *
 * Threads: a toolkit is used from one thread only. Unless run_loop() was called first, the plugin
 * starts a UI thread of its own on first use and keeps it for the life of the process; requests
 * from other threads are handed to that thread's event loop.
 */
#ifndef ORVELLE_AGENT_UI_PLUGIN_H
#define ORVELLE_AGENT_UI_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLE_UI_PLUGIN_ABI 1u
#define ORVELLE_UI_PLUGIN_ENTRY "orvelle_ui_plugin"

/* Told every number the countdown shows, on the thread that called countdown(). */
typedef void (*OrvelleUiTickFn)(void* context, int n);

typedef struct OrvelleUiPlugin {
  uint32_t abi_version; /* ORVELLE_UI_PLUGIN_ABI of the plugin's build */
  uint32_t struct_size; /* sizeof(OrvelleUiPlugin) of the plugin's build */
  const char* toolkit;  /* a short name for messages, such as "GTK 3.24.38" */

  /* Initialises the toolkit (starting the UI thread when no loop runs yet). 1 when it is usable. */
  int (*init)(char* error, size_t error_size);

  /* Shows the full-screen going-offline countdown from `seconds` and blocks the calling thread
   * until it has closed. 1 when it was shown and ran to its end; 0 when it could not be shown.
   * Must not be called on the UI thread itself. */
  int (*countdown)(int seconds, OrvelleUiTickFn on_tick, void* context, char* error,
                   size_t error_size);

  /* Runs the toolkit's event loop on the calling thread instead of a thread of the plugin's own
   * (for a tray that owns the main thread), until quit_loop(); then returns 1. Requests from other
   * threads are then served by this loop. on_running (when given) is called once on this thread as
   * soon as the loop runs. 0 when the toolkit cannot start or a loop already runs elsewhere. */
  int (*run_loop)(void (*on_running)(void* context), void* context, char* error,
                  size_t error_size);
  /* Ends run_loop(); may be called from any thread. Does nothing to the plugin's own UI thread. */
  void (*quit_loop)(void);
} OrvelleUiPlugin;

typedef const OrvelleUiPlugin* (*OrvelleUiPluginEntryFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_AGENT_UI_PLUGIN_H */
