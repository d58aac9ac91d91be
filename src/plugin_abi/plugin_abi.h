/* What every plugin table starts with, so that one loader can check any plugin before using it.
 *
 * A plugin is a shared object that exports one C function (its entry, named in the plugin's own
 * interface header) returning a pointer to the header at the start of a static table:
 *
 *   typedef struct OrvelleFooPlugin {
 *     OrvellePluginHeader header;   (always the first member)
 *     ...function pointers...
 *   } OrvelleFooPlugin;
 *
 * The version says which shape of the table the plugin was built with; a change that moves or
 * alters a member raises it. Members added at the end only grow struct_size, so a loader accepts a
 * table of its own version whose size covers every member it knows.
 *
 * Only C types cross this boundary, and no exception ever does.
 */
#ifndef ORVELLE_PLUGIN_ABI_PLUGIN_ABI_H
#define ORVELLE_PLUGIN_ABI_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvellePluginHeader {
  uint32_t abi_version; /* the plugin interface version of the plugin's build */
  uint32_t struct_size; /* sizeof the whole table in the plugin's build */
  /* Whether the plugin can work here (its toolkit found a display, a library it looks up at run
   * time exists...). 1 when it can; 0 with a NUL-terminated reason in `error`, truncated to
   * `error_size` bytes. Called once, on the loading thread, right after the version and size
   * checks; it must not start the toolkit or any thread. NULL means "always available". */
  int (*available)(char* error, size_t error_size);
} OrvellePluginHeader;

/* Marks a plugin's entry function as its one exported name. A Windows DLL exports every global
 * symbol unless at least one is marked dllexport, so there the mark is what keeps the rest in. */
#ifdef _WIN32
#define ORVELLE_PLUGIN_EXPORT __declspec(dllexport)
#else
#define ORVELLE_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* The shape of every plugin's entry function. */
typedef const OrvellePluginHeader* (*OrvellePluginEntryFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVELLE_PLUGIN_ABI_PLUGIN_ABI_H */
