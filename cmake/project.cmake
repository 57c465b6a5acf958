# Settings shared by every target of the project.

# Warnings as errors for our own code only; third-party headers come in as system includes.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra -Werror)
target_compile_definitions(project_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)

if(FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FUZZ=ON needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14")
endif()
if(FUZZ)
  # Every library is instrumented for coverage and checked by ASan and UBSan; the fuzz targets
  # themselves link libFuzzer's main (fuzz/CMakeLists.txt).
  set(SANITIZE address,undefined)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${SANITIZE})
  if(SANITIZE MATCHES "undefined")
    # Undefined behaviour ends the run, so a test or a fuzz target cannot pass over it.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  if(FUZZ)
    # clang 14 cannot emit UBSan's function-type check together with coverage instrumentation
    # in coroutines ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
  elseif(SANITIZE MATCHES "undefined")
    # UBSan's dynamic-type check probes memory through a pipe; a test that uses up every file
    # descriptor on purpose then sees a false "invalid vptr" report, which no suppression
    # silences.
    add_compile_options(-fno-sanitize=vptr)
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
  if(NOT FUZZ)
    # The sanitizers' settings are built into every program, so a test, the node started by a
    # peer test and a run by hand all behave alike.
    add_library(sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
    link_libraries(sanitizer_defaults)
  endif()
endif()

# Headers live beside their sources; each library's src/ is reachable under a prefix
# (`#include "platform/log.hpp"` is platform/src/log.hpp).
set(PROJECT_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${PROJECT_INCLUDE_ROOT})
function(project_include_prefix prefix dir)
  if(NOT EXISTS ${PROJECT_INCLUDE_ROOT}/${prefix})
    file(CREATE_LINK ${dir} ${PROJECT_INCLUDE_ROOT}/${prefix} SYMBOLIC)
  endif()
endfunction()

# project_library(name prefix [LINK libs...]): a static library from src/**/*.cpp.
function(project_library name prefix)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  project_include_prefix(${prefix} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_include_directories(${name} PUBLIC ${PROJECT_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC project_options ${ARG_LINK})
endfunction()

# project_tests(name [LINK libs...]): one GoogleTest binary from tests/*_test.cpp,
# every case registered with CTest.
function(project_tests name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  if(FUZZ)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "NO_PROXY=127.0.0.0/8,localhost;no_proxy=127.0.0.0/8,localhost")
endfunction()
