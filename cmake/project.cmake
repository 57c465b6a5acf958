# Settings shared by every target of the project.

# Warnings as errors for our own code only; third-party headers come in as system includes.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra -Werror)
# Asio's deadline_timer and its Boost.Date_Time support are not used (steady_timer is):
# without them every file that includes a timer or a socket reads some 280 headers fewer.
target_compile_definitions(project_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)
# One threading flag for every file: GStreamer's flags bring -pthread to the files that use it,
# and a precompiled header serves only files compiled with the threading flags it was built
# with, so every target has it.
target_compile_options(project_options INTERFACE -pthread)
target_link_options(project_options INTERFACE -pthread)

# LLVM's linker links the largest test program in a sixth of the time the default one takes
# (0.5 s against 4 s in the Release tree, 1.5 s against 9 s with the sanitizers), with both
# compilers; the build falls back to the default where it is missing.
find_program(PROJECT_LLD ld.lld)
if(PROJECT_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FUZZ=ON needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14")
endif()
if(FUZZ)
  # The sanitizer suite and the fuzz targets share one tree: every library is built once,
  # checked by ASan and UBSan and instrumented for coverage, and linked both into the tests
  # and into the fuzz targets (fuzz/CMakeLists.txt).
  if(NOT SANITIZE)
    set(SANITIZE address,undefined)
  elseif(SANITIZE MATCHES "thread|memory")
    message(FATAL_ERROR "FUZZ=ON builds with AddressSanitizer; SANITIZE=${SANITIZE} needs a tree of its own")
  endif()
  # Coverage for libFuzzer, in the libraries the fuzz targets link (project_library) and in
  # the targets themselves; test programs are not fuzzed and go without it.
  set(PROJECT_FUZZ_INSTRUMENTATION -fsanitize=fuzzer-no-link)
  # Optimisation: the instrumented code's generation takes most of this tree's build time, and
  # falls with the level. The libraries are what the fuzz targets and the tests run, so they
  # keep -O1 (the level the sanitizers are meant for: inlining, few frames lost in reports);
  # the test programs' own code is compiled without optimisation (-O0), which halves its build
  # and costs the suite little, as its time goes to the libraries and to waiting.
  set(SANITIZE_OPTIMIZATION -O1 CACHE STRING "Optimisation of the sanitizer tree's libraries")
  set(SANITIZE_TEST_OPTIMIZATION -O0 CACHE STRING "Optimisation of the sanitizer tree's test programs")
  add_compile_options(${SANITIZE_OPTIMIZATION})
  set(PROJECT_TEST_OPTIMIZATION ${SANITIZE_TEST_OPTIMIZATION})
else()
  # The test programs' own code (the cases and their fixtures) is compiled without optimisation,
  # as in the sanitizer tree: it builds in 60 % of the time -O3 takes, and costs the suite
  # little, as its time goes to the libraries (built at the build type's level) and to waiting.
  set(TEST_OPTIMIZATION -O0 CACHE STRING "Optimisation of the test programs' own code")
  set(PROJECT_TEST_OPTIMIZATION ${TEST_OPTIMIZATION})
endif()

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SANITIZE})
  # The consensus engine checks its invariants (networking/src/consensus/invariant.hpp) in every
  # file of these trees, so that one definition serves the shared precompiled headers too.
  add_compile_definitions(CONSENSUS_INVARIANTS)
  # Reports need file and line of every frame, inlined ones too; line tables give them at a
  # fraction of the compile and link time of full debug information.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(SANITIZE_DEBUG_INFO -gline-tables-only CACHE STRING "Debug information of a sanitizer build")
  else()
    set(SANITIZE_DEBUG_INFO -g1 CACHE STRING "Debug information of a sanitizer build")
  endif()
  add_compile_options(${SANITIZE_DEBUG_INFO})
  if(SANITIZE MATCHES "undefined")
    # Undefined behaviour ends the run, so a test or a fuzz target cannot pass over it.
    add_compile_options(-fno-sanitize-recover=undefined)
    # UBSan's dynamic-type check probes memory through a pipe; a test that uses up every file
    # descriptor on purpose then sees a false "invalid vptr" report, which no suppression
    # silences.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  if(SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit UBSan's function-type check in coroutines ("Cannot represent a
    # difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumented code makes g++ 12 see uninitialised reads that are not there (Beast's
    # parser among them), and a free of memory from the wrong allocator where Asio's coroutine
    # frames go back to the allocator they came from; keep both visible but not fatal.
    target_compile_options(project_options INTERFACE -Wno-error=maybe-uninitialized
                           -Wno-error=mismatched-new-delete)
  endif()
  if(SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's atomic_thread_fence draws a -Wtsan warning that -Werror would turn fatal.
    target_compile_options(project_options INTERFACE -Wno-tsan)
  endif()
  # The sanitizers' settings are built into every program, so a test, the node started by a
  # peer test and a run by hand all behave alike (the fuzz targets keep the runtimes' own).
  add_library(sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  link_libraries(sanitizer_defaults)
endif()

# Precompiled headers: each library and each test program precompiles the third-party
# headers most of its files include (Asio's core, Beast's HTTP messages, nlohmann-json, fmt;
# GoogleTest for the tests), once, instead of parsing them again in every file. The code
# itself includes what it uses, so a tree built without them compiles the same.
# Off by default under ccache: a precompiled header holds the tree's own paths, so files that
# use it would miss every entry that another tree (a worktree beside this one) cached.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(pch_default OFF)
else()
  set(pch_default ON)
endif()
option(PRECOMPILE_HEADERS "Precompile the heavy third-party headers of each library" ${pch_default})
set(PROJECT_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string>
  <string_view> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/system/result.hpp> <boost/beast/http/message.hpp> <boost/beast/http/string_body.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)
set(PROJECT_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# The libraries share the first library's precompiled header, and the test programs the first
# test program's (REUSE_FROM), instead of each building the same one again. A compiler takes a
# precompiled header only where the definitions and the threading flags are the ones it was
# built with, so a target that adds its own (GStreamer's for the node's library, test-data
# paths for some tests) says OWN_PRECOMPILED_HEADER and builds its own; without it the build
# stops at the first file ("not used because ... is defined").
function(project_precompile_headers target kind own)
  if(NOT PRECOMPILE_HEADERS)
    return()
  endif()
  get_property(first GLOBAL PROPERTY project_pch_${kind})
  if(first AND NOT own)
    target_precompile_headers(${target} REUSE_FROM ${first})
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${PROJECT_PCH_HEADERS} ${ARGN})
  if(NOT first)
    set_property(GLOBAL PROPERTY project_pch_${kind} ${target})
  endif()
endfunction()

if(PRECOMPILE_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 forgets that what a precompiled header holds came from system headers: the bounds
  # warnings its optimiser raises inside inlined libstdc++ code (false ones, such as a
  # push_back(std::string(n, c)) at -O3) then count as ours. They stay visible, not fatal;
  # the sanitizer tree checks the bounds for real.
  target_compile_options(project_options INTERFACE -Wno-error=array-bounds
                         -Wno-error=stringop-overflow -Wno-error=stringop-overread
                         -Wno-error=restrict)
elseif(SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Under ThreadSanitizer g++ 12 takes appends and resizes of a buffer just reserved (the
  # lease codec's, a test's vector::resize) for writes past its end; visible, not fatal.
  target_compile_options(project_options INTERFACE -Wno-error=stringop-overflow)
endif()

# Unity builds: each library and each test program is compiled as a few large files, each of
# which includes UNITY_BATCH_SIZE of its sources, so that the headers and the Asio/Beast templates
# its sources share are parsed and instantiated once per batch instead of once per file. Every
# source is therefore written to live in a batch beside others: helpers in an anonymous namespace
# carry names of their own file (a second helper of one name in another file of the same target
# clashes), and no file leaves a `using namespace` or a macro behind for the next one.
# UNITY_BATCH_SIZE=0 or -DUNITY_BUILD=OFF compiles every file on its own.
option(UNITY_BUILD "Compile each library and test program in batches of sources" ON)
set(UNITY_BATCH_SIZE 8 CACHE STRING "Sources of one target compiled together in a unity build")
if(UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ takes a type of an anonymous namespace in an included file for one in a header shared by
  # many files; in a batch each source is an included file, so its own types draw the warning.
  target_compile_options(project_options INTERFACE -Wno-subobject-linkage)
endif()
# Two kinds of source are compiled alone. The log macros take the target from the nearest
# kLogTarget in scope, so a source that declares one of its own would clash with a batch mate's,
# or give a batch mate's statements its target instead of the one their own headers declare. A
# source that replaces the global operator new would have the compiler see its allocations meet
# the batch mates' deletes, and take them for mismatched.
function(project_unity_build target)
  if(NOT UNITY_BUILD OR NOT UNITY_BATCH_SIZE GREATER 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${UNITY_BATCH_SIZE})
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "\\.cpp$")
      file(STRINGS ${source} compiled_alone REGEX "kLogTarget *=|^void\\* operator new"
           LIMIT_COUNT 1)
      if(compiled_alone)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# Headers live beside their sources; each library's src/ is reachable under a prefix
# (`#include "platform/log.hpp"` is platform/src/log.hpp).
set(PROJECT_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${PROJECT_INCLUDE_ROOT})
function(project_include_prefix prefix dir)
  if(NOT EXISTS ${PROJECT_INCLUDE_ROOT}/${prefix})
    file(CREATE_LINK ${dir} ${PROJECT_INCLUDE_ROOT}/${prefix} SYMBOLIC)
  endif()
endfunction()

# project_library(name prefix [EXCLUDE files...] [LINK libs...] [OWN_PRECOMPILED_HEADER]): a
# static library from src/**/*.cpp (less the EXCLUDE files, relative to src/), its headers
# reachable as "<prefix>/...". Precompiled headers and, in a fuzz tree, coverage come with it.
function(project_library name prefix)
  cmake_parse_arguments(ARG "OWN_PRECOMPILED_HEADER" "" "EXCLUDE;LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/src/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  project_include_prefix(${prefix} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_include_directories(${name} PUBLIC ${PROJECT_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC project_options ${ARG_LINK})
  target_compile_options(${name} PRIVATE ${PROJECT_FUZZ_INSTRUMENTATION})
  project_precompile_headers(${name} libraries "${ARG_OWN_PRECOMPILED_HEADER}")
  project_unity_build(${name})
endfunction()

# project_test_program(target): what a test program gets beyond its sources (the test-support
# library, its optimisation in the sanitizer tree, the test programs' precompiled header, unity
# batches), for a GoogleTest program not made by project_tests.
function(project_test_program target)
  target_link_libraries(${target} PRIVATE test_support)
  target_compile_options(${target} PRIVATE ${PROJECT_TEST_OPTIMIZATION})
  project_precompile_headers(${target} tests FALSE ${PROJECT_TEST_PCH_HEADERS})
  project_unity_build(${target})
endfunction()

# project_program(target): a harness that peer tests drive, a benchmark or a load program. It
# shares the libraries' precompiled header, except in the sanitizer tree, where the libraries
# carry libFuzzer's coverage flags and the programs do not.
function(project_program target)
  if(NOT FUZZ)
    project_precompile_headers(${target} libraries FALSE)
  endif()
endfunction()

# project_discover_tests(target [FAST_UNWIND filter | FULL_UNWIND filter] [PEER suites]): every
# GoogleTest suite of a test program registered with CTest as a test of its own, named
# "<target>.<suite>", which runs the suite's cases in one process (cmake/gtest_suites.cmake); the
# cases are listed after every build of the program. One case alone: the program with
# --gtest_filter=Suite.Case.
#
# In AddressSanitizer trees the sanitizer defaults unwind every allocation in full, through
# libraries built without frame pointers, which costs most of an allocation-heavy case's time.
# FAST_UNWIND names the cases (a GoogleTest filter) that run with ASan's frame-pointer unwinder
# instead; FULL_UNWIND names the ones that keep the full unwinder, all others of the program
# running with the fast one. The fast cases must not use GLib: the fast unwinder stops at GLib's
# frames, so every leak whose stack shows GLib is left out of their leak check (see
# sanitizer_defaults.cpp), and a fast case that starts GStreamer fails (fast_unwind_guard.cpp). A
# leak report of a fast case shows the frames of code built with frame pointers; rerun it with
# ASAN_OPTIONS=fast_unwind_on_malloc=0 for the whole stack.
#
# PEER names the suites (Suite1:Suite2) that run against a program of their own, an independent
# peer or the node: their tests carry the label `peer`, as the peer programs' tests do.
function(project_discover_tests name)
  cmake_parse_arguments(ARG "" "FAST_UNWIND;FULL_UNWIND;PEER" "" ${ARGN})
  # Every test's environment: the tests' HTTP clients read NO_PROXY.
  set(environment "NO_PROXY=127.0.0.0/8,localhost")
  if(SANITIZE MATCHES "address" AND (ARG_FAST_UNWIND OR ARG_FULL_UNWIND))
    if(ARG_FULL_UNWIND)
      set(full "${ARG_FULL_UNWIND}")
      set(fast "-${ARG_FULL_UNWIND}")
    else()
      set(full "-${ARG_FAST_UNWIND}")
      set(fast "${ARG_FAST_UNWIND}")
    endif()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fast_unwind_guard.cpp)
    set(sets -DSET_COUNT=2 -DFILTER_0=${full} -DMODIFICATION_0=
        -DFILTER_1=${fast} -DMODIFICATION_1=ASAN_OPTIONS=set:fast_unwind_on_malloc=1)
  else()
    set(sets -DSET_COUNT=1 -DFILTER_0=* -DMODIFICATION_0=)
  endif()
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(OUTPUT ${suites_file}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DNAME=${name}
            -DOUTPUT=${suites_file} "-DENVIRONMENT=${environment}" -DTIMEOUT=60 ${sets}
            "-DPEER_SUITES=${ARG_PEER}"
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    DEPENDS ${name} ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    COMMENT "Listing the suites of ${name}"
    VERBATIM)
  add_custom_target(${name}_suites ALL DEPENDS ${suites_file})
  # Read by CTest: the suites once the program is built, else a test that says it is not.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file} "if(EXISTS [=[${suites_file}]=])\n  include([=[${suites_file}]=])\n"
       "else()\n  add_test([=[${name}_NOT_BUILT]=] [=[${name}_NOT_BUILT]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# project_tests(name [LINK libs...] [OWN_PRECOMPILED_HEADER] [FAST_UNWIND filter | FULL_UNWIND
# filter] [PEER suites]): one GoogleTest binary from tests/*_test.cpp, its cases registered as
# project_discover_tests registers them.
function(project_tests name)
  cmake_parse_arguments(ARG "OWN_PRECOMPILED_HEADER" "FAST_UNWIND;FULL_UNWIND;PEER" "LINK" ${ARGN})
  # Tests mirror the sources: tests/x_test.cpp and tests/<folder>/x_test.cpp, but for the
  # folders that build programs of their own (the libp2p layer's, and those replacing operator
  # new or driving an outside tool).
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/(libp2p|allocation|ldb)/")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(ARG_OWN_PRECOMPILED_HEADER)
    target_compile_options(${name} PRIVATE ${PROJECT_TEST_OPTIMIZATION})
    project_precompile_headers(${name} tests TRUE ${PROJECT_TEST_PCH_HEADERS})
    project_unity_build(${name})
  else()
    project_test_program(${name})
  endif()
  project_discover_tests(${name} FAST_UNWIND "${ARG_FAST_UNWIND}" FULL_UNWIND "${ARG_FULL_UNWIND}"
                         PEER "${ARG_PEER}")
endfunction()
