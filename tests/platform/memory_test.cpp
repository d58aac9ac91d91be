// The allocator setting that keeps screenshot-sized buffers out of the heap, where glibc would keep
// them resident for the life of the process.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>

namespace orvelle {
namespace {

TEST(Memory, LargeBuffersStayInTheirOwnMappingsAfterABigOneWasFreed) {
  keep_large_allocations_mapped();
  // glibc's adaptive threshold would rise to the size of a freed mapped block, putting the next
  // screenshot's buffers on the heap.
  void* picture = std::malloc(8 << 20);
  ASSERT_NE(picture, nullptr);
  std::free(picture);
  const size_t mapped_before = mallinfo2().hblks;
  void* next = std::malloc(1 << 20);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped_before + 1);
  std::free(next);
}

}  // namespace
}  // namespace orvelle
#endif
