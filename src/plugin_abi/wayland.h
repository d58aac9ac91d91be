/* The C interface between the agent and the Wayland plugin (liborvelle-wayland.so): what the
 * compositor tells of the focused window and of the user's idle time. The same plugin grabs the
 * screen through the capture interface of capture.h. The agent loads it only in a Wayland
 * session, so the headless core never needs libwayland.
 */
#ifndef ORVELLE_PLUGIN_ABI_WAYLAND_H
#define ORVELLE_PLUGIN_ABI_WAYLAND_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_abi/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLE_WAYLAND_ABI 1u
/* The entry function (an OrvellePluginEntryFn) returns the header of an OrvelleWaylandApi. */
#define ORVELLE_WAYLAND_ENTRY "orvelle_wayland_plugin"

/* The protocols a compositor offers, as bits of `offers`. */
enum {
  ORVELLE_WL_TOPLEVELS = 1, /* zwlr_foreign_toplevel_manager_v1 */
  ORVELLE_WL_EXT_IDLE = 2,  /* ext_idle_notifier_v1 */
  ORVELLE_WL_KDE_IDLE = 4,  /* org_kde_kwin_idle */
  ORVELLE_WL_SCREENCOPY = 8 /* zwlr_screencopy_manager_v1 */
};

/* One connection to the compositor, with a thread of its own that follows its events. */
typedef struct OrvelleWayland OrvelleWayland;

/* Receives the focused window: its app id and title as UTF-8, each "" when the compositor gave
 * none. Valid only during the call. */
typedef void (*OrvelleWindowSink)(void* user, const char* app_id, const char* title);

typedef struct OrvelleWaylandApi {
  OrvellePluginHeader header; /* ORVELLE_WAYLAND_ABI, sizeof(OrvelleWaylandApi) */
  /* Connects to the compositor that WAYLAND_DISPLAY names and learns what it offers and which
   * windows it has. NULL with a one-line reason in `error` when there is none to connect to. */
  OrvelleWayland* (*open)(char* error, size_t error_size);
  /* Ends the connection and its thread; `wl` may be NULL. */
  void (*close)(OrvelleWayland* wl);
  /* The ORVELLE_WL_* bits of what the compositor offers. */
  unsigned (*offers)(OrvelleWayland* wl);
  /* 1 once the compositor's list of windows is known: the sink was called with the focused
   * window, or not at all when no window has the focus. 0 when the connection is lost or the
   * compositor offers no list of windows. */
  int (*active_window)(OrvelleWayland* wl, OrvelleWindowSink sink, void* user);
  /* Asks to be told when the user has made no input for `timeout_ms`, through `protocol`
   * (ORVELLE_WL_EXT_IDLE or ORVELLE_WL_KDE_IDLE), in place of an earlier request. 1 when asked,
   * 0 when the protocol is not offered or the connection is lost. */
  int (*watch_idle)(OrvelleWayland* wl, unsigned protocol, uint32_t timeout_ms);
  /* 1 with *idle_ms set to the milliseconds since the compositor said the user went idle, or -1
   * while the user is active; 0 when the connection is lost or no watch is set. */
  int (*idle_since)(OrvelleWayland* wl, int64_t* idle_ms);
} OrvelleWaylandApi;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_PLUGIN_ABI_WAYLAND_H */
