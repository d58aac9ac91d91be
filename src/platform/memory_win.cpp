#include "platform/memory.h"

namespace orvelle {

// Nothing to set: the Windows heap already serves blocks of screenshot size (megabytes, beyond its
// fixed virtual-allocation threshold of under a megabyte) from allocations of their own, which go
// back to the system when freed.
void keep_large_allocations_mapped() {}

}  // namespace orvelle
