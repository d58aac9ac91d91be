/* The test side of the recording tray back end ("recording", liborvelle-tray_recording.so): a
 * second table exported by the same plugin, through which a test reads what the agent gave the
 * back end and acts as the user would. */
#ifndef ORVELLE_TESTS_RECORDING_TRAY_H
#define ORVELLE_TESTS_RECORDING_TRAY_H

#include <stddef.h>
#include <stdint.h>

#include "plugin_abi/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLE_RECORDING_TRAY_ABI 1u
#define ORVELLE_RECORDING_TRAY_ENTRY "orvelle_tray_recording_control"

typedef struct OrvelleRecordingTray {
  OrvellePluginHeader header;
  /* Everything recorded since the last reset, as JSON:
   * {"created": bool, "id": text, "running": bool, "ended": bool, "images": n, "tooltips": [...],
   *  "menus": [[{"text", "enabled", "checkable", "checked", "default"}...]...],
   *  "menu_updates": n, "off_thread_calls": n, "activations": [index...]}
   * Copies at most `size` bytes (NUL-terminated) and returns the full length. */
  size_t (*record)(char* out, size_t size);
  /* Copies the latest picture (width*height*4 bytes, RGBA) into `rgba`; 0 when there is none or it
   * does not fit. */
  int (*image)(uint8_t* rgba, size_t size, int32_t* width, int32_t* height);
  /* As a click on row `index` of the latest menu: queued to the tray's thread; 0 when the row is a
   * separator or disabled, or no loop runs. */
  int (*choose)(size_t index);
  /* As a left click on the icon: the default row, if any; 0 when there is none. */
  int (*click)(void);
  /* Waits up to `seconds` until run() serves its loop; 1 when it does. */
  int (*wait_running)(double seconds);
  /* Waits up to `seconds` until nothing queued is left and nothing runs on the tray's thread. */
  int (*settle)(double seconds);
  /* Makes the next call of one kind fail ("create", "run", "set_image", "set_tooltip" or
   * "set_menu"), with that name in its message. */
  void (*fail_next)(const char* stage);
  /* Forgets everything, for the next icon of the process. Only while no loop runs. */
  void (*reset)(void);
} OrvelleRecordingTray;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_TESTS_RECORDING_TRAY_H */
