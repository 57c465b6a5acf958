// Settings of the sanitizer runtimes, linked into every program of a sanitizer build. The
// runtimes look these functions up at start-up; the *SAN_OPTIONS variables still override
// them.

#include <cstdlib>
#include <cstring>

extern "C" {

// Allocations are unwound in full, through libraries built without frame pointers, so that a
// leak report shows where it came from and the suppressions below can match it. Twelve frames
// tell where an allocation came from and reach GLib's start-up block from _dl_init (eight here),
// at less than half the cost of the default thirty, which GStreamer's threads, allocating for
// every packet, pay on each allocation; ASAN_OPTIONS=malloc_context_size=30 shows more. A stack
// cut short can only keep a suppression from matching, never hide a leak.
const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=12"; }

// Leaks that are not ours: memory a shared library allocates in its own start-up code and
// never frees (GLib keeps a 16 KiB block from its constructor). A run that asks for the fast
// unwinder (ASAN_OPTIONS=fast_unwind_on_malloc=1, as the tests that never use GLib do) cannot
// trace that block past GLib's frames, which have no frame pointers, so there every leak that
// GLib's frames show is left out.
const char* __lsan_default_suppressions() {
  const char* options = std::getenv("ASAN_OPTIONS");
  if (options != nullptr && std::strstr(options, "fast_unwind_on_malloc=1") != nullptr) {
    return "leak:_dl_init\nleak:libglib-2.0.so\n";
  }
  return "leak:_dl_init\n";
}

// GLib, GStreamer, OpenSSL, GnuTLS and RocksDB are not instrumented: TSan cannot see their own
// synchronisation and would report every hand-over between their threads (ours included: a
// task handed to the GLib loop thread), so what they call, and what runs under their frames, is
// not checked; GLib's pool threads are still running at exit.
// Asio signals its scheduler's condition variable after unlocking the mutex; a test that
// destroys its io_context as soon as a completion posted from another thread has run races with
// that last signal (the node's contexts live as long as the process).
// Boost.Lockfree's queue reads a node's payload and links before the compare-and-swap that
// decides whether it may, and its free list reuses node memory with plain writes; the losing
// reads are discarded by design. The values we pass through it are ordered by its atomics,
// which TSan still sees.
// Asio counts the copies of a type-erased executor (an any_io_executor holding a strand) with a
// release decrement and an acquire fence before the last owner frees it; TSan does not model a
// fence on its own, so the free, on whichever thread dropped the last copy, is reported against
// the decrement another thread made (a strand handed between the blocking pool and a worker).
const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgstreamer-1.0.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgst\n"
         "race:libnice.so\n"
         "race:libcrypto.so\n"
         "race:libgnutls.so\n"
         "called_from_lib:librocksdb.so\n"
         "race:librocksdb.so\n"
         "thread:librocksdb.so\n"
         "mutex:libgst\n"
         "thread:libglib-2.0.so\n"
         "race:boost::asio::detail::posix_event::maybe_unlock_and_signal_one\n"
         "race:boost::lockfree::\n"
         "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}

}
