#include "platform/memory.h"

// Any C library header defines __GLIBC__ on glibc; the interface header above includes none.
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace orvelle {

#ifdef __GLIBC__
// A fixed threshold keeps screenshot-sized buffers in their own mappings, which go back to the
// system when freed; glibc's adaptive threshold would otherwise move them onto the heap after the
// first capture, where they stay resident for the life of the process.
void keep_large_allocations_mapped() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}
#else
void keep_large_allocations_mapped() {}
#endif

}  // namespace orvelle
