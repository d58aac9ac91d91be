// Plugins that are broken on purpose, to see the loader refuse them.
#include "plugin_abi/ui.h"

#ifdef ORVELLE_TEST_OLD_ABI
extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_ui_plugin() {
  static const OrvelleUiPlugin table = {
      {0, sizeof(OrvelleUiPlugin), nullptr}, "test", nullptr, nullptr};
  return &table.header;
}
#else
extern "C" __attribute__((visibility("default"))) int orvelle_ui_plugin_v0() {
  return 0;
}
#endif
