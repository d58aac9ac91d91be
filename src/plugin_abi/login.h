/* The boundary between the agent and its sign-in windows: the GTK window (in the GTK plugin,
 * liborvelle-gtk_ui.so, entry ORVELLE_GTK_LOGIN_ENTRY) and the Tk window (liborvelle-tk_login.so,
 * entry ORVELLE_TK_LOGIN_ENTRY). Both tables have the same shape.
 *
 * A window only asks for the credentials and shows the outcome. The request itself is the agent's:
 * the window hands the credentials to request->start(), which returns at once and sends the
 * request from a thread of the agent's own, so the window keeps repainting and can be closed while
 * a slow server thinks. The outcome comes back through `done` on that thread, exactly once; the
 * window hands it on to its toolkit's thread. On success the agent has already saved the settings.
 *
 * Only C types cross this boundary; exceptions never do. Every string is UTF-8 and NUL-terminated,
 * and valid only during the call that passes it.
 */
#ifndef ORVELLE_PLUGIN_ABI_LOGIN_H
#define ORVELLE_PLUGIN_ABI_LOGIN_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_abi/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLE_LOGIN_PLUGIN_ABI 1u
#define ORVELLE_GTK_LOGIN_ENTRY "orvelle_gtk_login"
#define ORVELLE_TK_LOGIN_ENTRY "orvelle_tk_login_plugin"

/* What became of one sign-in request. */
typedef struct OrvelleLoginOutcome {
  /* 1: the server gave a token and the settings are saved; the window closes. */
  int32_t signed_in;
  /* 1: the request could not be made at all (the client failed before any answer); `error` holds
   * the failure's text, which the Tk window shows as "Could not reach server: {error}". */
  int32_t unreachable;
  /* When not signed in: the reason to show, or "" when the server gave none (each window then
   * shows its own default text). */
  const char* error;
} OrvelleLoginOutcome;

/* Called once per request, on the agent's request thread; `window` is what the window passed to
 * start(). */
typedef void (*OrvelleLoginDoneFn)(void* window, const OrvelleLoginOutcome* outcome);

typedef struct OrvelleLoginRequest {
  void* context;
  /* Starts a sign-in with `username` (already trimmed by the window) and `password` (exactly as
   * typed) and returns at once. The window starts at most one request at a time and must stay able
   * to receive `done` until it has come. */
  void (*start)(void* context, const char* username, const char* password, OrvelleLoginDoneFn done,
                void* window);
  /* The logo to show, or NULL: found by the agent each time a window opens. */
  const char* logo_path;
} OrvelleLoginRequest;

/* show() results. */
#define ORVELLE_LOGIN_SIGNED_IN 1      /* a sign-in succeeded and the window has closed */
#define ORVELLE_LOGIN_CLOSED 0         /* the user closed the window without signing in */
#define ORVELLE_LOGIN_UNAVAILABLE (-1) /* the window could not be made; error = "Kind: message" */
#define ORVELLE_LOGIN_FAILED (-2)      /* the toolkit's event loop failed; error = its message */

typedef struct OrvelleLoginPlugin {
  OrvellePluginHeader header; /* ORVELLE_LOGIN_PLUGIN_ABI, sizeof(OrvelleLoginPlugin) */
  const char* toolkit;        /* a short name for messages, such as "Tk 8.6.13" */
  /* Shows the window and blocks the calling thread until it has closed; one of the results above.
   * Called from the agent's main thread, never from a toolkit's thread. */
  int (*show)(const OrvelleLoginRequest* request, char* error, size_t error_size);
} OrvelleLoginPlugin;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_PLUGIN_ABI_LOGIN_H */
