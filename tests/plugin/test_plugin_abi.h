/* The table of the loader's test plugins: the common header and one function, so a test can see a
 * loaded plugin answer. C, like every plugin interface. */
#ifndef ORVELLE_TESTS_TEST_PLUGIN_ABI_H
#define ORVELLE_TESTS_TEST_PLUGIN_ABI_H

#include "plugin_abi/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVELLE_TEST_PLUGIN_ABI 7u
#define ORVELLE_TEST_PLUGIN_ENTRY "orvelle_test_plugin"

typedef struct OrvelleTestPlugin {
  OrvellePluginHeader header;
  int (*answer)(void);
} OrvelleTestPlugin;

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_TESTS_TEST_PLUGIN_ABI_H */
