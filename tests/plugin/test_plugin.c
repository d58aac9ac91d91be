/* The loader's test plugins, one build of this file each (ORVELLE_TEST_KIND_*). Written in C, so
 * that building them also shows every plugin interface header to be C. */
#include "plugin/test_plugin_abi.h"
#include "plugin_abi/capture.h"
#include "plugin_abi/login.h"
#include "plugin_abi/ui.h"

#include <stdio.h>

#define EXPORT __attribute__((visibility("default")))

#if defined(ORVELLE_TEST_KIND_OLD_CAPTURE)
/* A screen-grab plugin of the first interface version, whose table had no common header yet: its
 * version was its first member, as it still is. */
struct OldCaptureApi {
  uint32_t abi;
  int (*grab)(OrvelleCaptureSink sink, void* user);
};

static int old_grab(OrvelleCaptureSink sink, void* user) {
  (void)sink;
  (void)user;
  return ORVELLE_CAPTURE_UNAVAILABLE;
}

EXPORT const struct OldCaptureApi* orvelle_capture_plugin(void) {
  static const struct OldCaptureApi api = {1, old_grab};
  return &api;
}
#else
static int unavailable(char* error, size_t error_size) {
  snprintf(error, error_size, "the test toolkit finds no screen here");
  return 0;
}

#if defined(ORVELLE_TEST_KIND_TK_LOGIN)
/* A sign-in window plugin whose toolkit cannot start. */
EXPORT const OrvellePluginHeader* orvelle_tk_login_plugin(void) {
  static const OrvelleLoginPlugin table = {
      {ORVELLE_LOGIN_PLUGIN_ABI, sizeof(OrvelleLoginPlugin), unavailable}, "test", NULL};
  return &table.header;
}
#else
static int answer(void) {
  return 42;
}

#if defined(ORVELLE_TEST_KIND_UNAVAILABLE)
#define AVAILABLE unavailable
#else
#define AVAILABLE NULL
#endif
#if defined(ORVELLE_TEST_KIND_SHORT)
#define SIZE sizeof(OrvellePluginHeader) /* built before `answer` was added */
#else
#define SIZE sizeof(OrvelleTestPlugin)
#endif

EXPORT const OrvellePluginHeader* orvelle_test_plugin(void) {
  static const OrvelleTestPlugin table = {{ORVELLE_TEST_PLUGIN_ABI, SIZE, AVAILABLE}, answer};
  (void)unavailable;
  return &table.header;
}
#endif
#endif
