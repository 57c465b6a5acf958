#include "synchronizer_node/main/heap.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace synchronizer_node {
namespace {

constexpr long kMiB = 1 << 20;

// The sanitizers bring allocators of their own, which these glibc settings do not reach.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif
#else
constexpr bool kGlibcAllocator = true;
#endif

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A burst of `count` blocks of `block` bytes, each written and followed by a small block
// that stays allocated (as a connection's bookkeeping outlives its buffers), then the
// blocks freed. Returns the small blocks, for the caller to free at the end.
std::vector<void*> burst(std::size_t block, int count) {
  std::vector<void*> blocks, pins;
  for (int i = 0; i < count; ++i) {
    blocks.push_back(std::malloc(block));
    std::memset(blocks.back(), 0x5a, block);
    pins.push_back(std::malloc(64));
    std::memset(pins.back(), 0x5a, 64);
  }
  for (void* b : blocks) std::free(b);
  return pins;
}

void free_all(const std::vector<void*>& blocks) {
  for (void* b : blocks) std::free(b);
}

TEST(HeapTest, BlocksFromTheThresholdOnGoBackWhenFreed) {
  if (!kGlibcAllocator) GTEST_SKIP() << "not glibc's allocator";
  limit_heap_retention();
  // Under glibc's own threshold (128 KiB at first, more after large frees): left to itself,
  // it takes these from the heap, where the small blocks keep their pages.
  const std::size_t block = kMappedBlockBytes + kMappedBlockBytes / 2;
  const long before = resident_bytes();
  const std::vector<void*> pins = burst(block, static_cast<int>(96 * kMiB / block));
  EXPECT_LT(resident_bytes() - before, 16 * kMiB);
  free_all(pins);
}

TEST(HeapTest, ReleaseReturnsThePagesOfFreedSmallerBlocks) {
  if (!kGlibcAllocator) GTEST_SKIP() << "not glibc's allocator";
  const long before = resident_bytes();
  const std::vector<void*> pins = burst(kMappedBlockBytes / 2, 3072);
  const long held = resident_bytes() - before;
  ASSERT_GT(held, 64 * kMiB);  // what the heap keeps of the 96 MiB freed
  release_free_heap();
  EXPECT_LT(resident_bytes() - before, 16 * kMiB);
  free_all(pins);
}

}  // namespace
}  // namespace synchronizer_node
