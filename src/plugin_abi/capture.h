/* The C interface between the agent and a screen-grab plugin (liborvelle-capture_x11.so). The
 * plugin is loaded only when a screenshot is due, so the headless core never links a windowing
 * library. Only plain C types cross this boundary; exceptions never do.
 */
#ifndef ORVELLE_PLUGIN_ABI_CAPTURE_H
#define ORVELLE_PLUGIN_ABI_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_abi/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raised when any struct or function below changes shape. 2: the table starts with the common
 * plugin header. */
#define ORVELLE_CAPTURE_ABI 2u
/* The entry function (an OrvellePluginEntryFn) returns the header of an OrvelleCaptureApi. */
#define ORVELLE_CAPTURE_ENTRY "orvelle_capture_plugin"

/* One grabbed picture: 32-bit pixels with the bytes in memory order blue, green, red and one
 * ignored byte. Rows are `stride` bytes apart. Valid only during the sink call. */
typedef struct OrvelleCapturePixels {
  const unsigned char* data;
  int width;
  int height;
  ptrdiff_t stride;
} OrvelleCapturePixels;

/* Receives the picture while the plugin still owns it; returns 0 when it took what it needed. */
typedef int (*OrvelleCaptureSink)(void* user, const OrvelleCapturePixels* pixels);

enum {
  ORVELLE_CAPTURE_OK = 0,          /* grabbed, and the sink returned 0 */
  ORVELLE_CAPTURE_UNAVAILABLE = 1, /* no display, or the server refused or lost the grab */
  ORVELLE_CAPTURE_SINK_FAILED = 2  /* the sink returned non-zero */
};

typedef struct OrvelleCaptureApi {
  OrvellePluginHeader header; /* ORVELLE_CAPTURE_ABI, sizeof(OrvelleCaptureApi) */
  /* Grabs the whole virtual desktop, hands it to `sink` and releases every resource before
   * returning. Never exits the process and never prints. Callable from any thread. */
  int (*grab)(OrvelleCaptureSink sink, void* user);
} OrvelleCaptureApi;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_PLUGIN_ABI_CAPTURE_H */
