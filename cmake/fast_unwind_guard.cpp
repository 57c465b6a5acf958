// Linked into the sanitizer tree's test programs whose cases are split between ASan's full and
// fast unwinders. A case that runs with the fast one has every leak whose stack shows GLib left
// out of its leak check, which is sound only if it never uses GLib; one that starts GStreamer
// all the same fails here, at the end of its process, instead of having its leak check
// weakened without anybody noticing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// GStreamer's own; weak, so that a program without GStreamer links and skips the check.
extern "C" int gst_is_initialized(void) __attribute__((weak));

namespace {

class FastUnwindGuard : public ::testing::Environment {
 public:
  void TearDown() override {
    const char* options = std::getenv("ASAN_OPTIONS");
    const bool fast = options != nullptr && std::strstr(options, "fast_unwind_on_malloc=1") != nullptr;
    if (fast && gst_is_initialized != nullptr && gst_is_initialized() != 0) {
      ADD_FAILURE() << "this case starts GStreamer while it runs with ASan's fast unwinder, which "
                       "leaves GLib's frames out of its leak check: name it among its program's "
                       "FULL_UNWIND cases";
    }
  }
};

[[maybe_unused]] ::testing::Environment* const fast_unwind_guard =
    ::testing::AddGlobalTestEnvironment(new FastUnwindGuard);

}  // namespace
