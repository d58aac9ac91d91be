/* The boundary between the agent and the Tk sign-in window plugin (liborvelle-tk_login.so), the
 * sign-in front end tried when the GTK window is not offered. Loaded and checked through
 * platform/plugin.h like every plugin; its availability check is where Tk says whether it can open
 * the display.
 *
 * Only C types cross this boundary; exceptions never do.
 */
#ifndef ORVELLE_AGENT_TK_LOGIN_PLUGIN_H
#define ORVELLE_AGENT_TK_LOGIN_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "platform/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLE_TK_LOGIN_ABI 1u
/* The entry function (an OrvellePluginEntryFn) returns the header of an OrvelleTkLoginPlugin. */
#define ORVELLE_TK_LOGIN_ENTRY "orvelle_tk_login_plugin"

typedef struct OrvelleTkLoginPlugin {
  OrvellePluginHeader header; /* ORVELLE_TK_LOGIN_ABI, sizeof(OrvelleTkLoginPlugin) */
  /* The window's own members follow here, appended, as the window is built. */
} OrvelleTkLoginPlugin;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_AGENT_TK_LOGIN_PLUGIN_H */
