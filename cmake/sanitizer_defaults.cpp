// Settings of the sanitizer runtimes, linked into every program of a sanitizer build. The
// runtimes look these functions up at start-up; the *SAN_OPTIONS variables still override
// them.

extern "C" {

// Allocations are unwound in full, through libraries built without frame pointers, so that a
// leak report shows where it came from and the suppressions below can match it.
const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// Leaks that are not ours: memory a shared library allocates in its own start-up code and
// never frees (GLib keeps a 16 KiB block from its constructor).
const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }

}
