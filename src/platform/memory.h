// Process-wide settings of the memory allocator.
#pragma once

namespace orvelle {

// Keeps large allocations (screenshot-sized buffers) in mappings of their own, which go back to
// the system when freed, for the life of the process. Call once, early in main, before threads
// start. Does nothing where the allocator offers no such setting.
void keep_large_allocations_mapped();

}  // namespace orvelle
