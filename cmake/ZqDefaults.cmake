# Shared build settings for the project's own targets.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# Standalone Asio is header-only; Debian ships it under /usr/include.
add_library(zq_asio INTERFACE)
# Aligned allocation is off everywhere: whether Asio picks it depends on which
# header a translation unit includes first, and a mix frees memory the wrong way.
target_compile_definitions(zq_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(zq_asio INTERFACE Threads::Threads)

set(ZQ_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false array-bounds, stringop-overflow and restrict faults
  # inside libstdc++ at -O2/-O3 (its own known bugs); they stay warnings.
  list(APPEND ZQ_WARNINGS -Wno-maybe-uninitialized -Wno-error=array-bounds
       -Wno-error=stringop-overflow -Wno-error=restrict)
endif()

# Unity builds: each target of our own compiles from a few combined sources,
# so the heavy headers (Asio, GoogleTest, fmt, RocksDB) are parsed and their
# templates instantiated once per batch instead of once per file. A source
# whose file-local names clash with another's is marked
# SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt. The debug preset
# builds file by file without precompiled headers, so each source still has
# to stand on its own includes there.
if(ZQ_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes every combined source for a header and then reports the
    # file-local types that coroutine frames and members use; the debug
    # preset keeps the check.
    list(APPEND ZQ_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

if(ZQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Precompiled headers: the standard library, fmt and Asio's core (and, for
# the tests, GoogleTest) are compiled once per build, by two stand-in targets
# (libraries, tests), and every library and test of our own reuses them. The users
# carry the same definitions (Asio's, fmt's), or g++ would not take the
# precompiled form and would silently parse the headers again.
set(ZQ_PCH_HEADERS
    <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <filesystem> <functional> <memory>
    <mutex> <optional> <span> <string> <string_view> <system_error> <thread> <utility> <variant> <vector>
    <fmt/format.h>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
    <asio/io_context.hpp> <asio/post.hpp> <asio/use_awaitable.hpp>)

# zq_use_pch(target kind): kind is "lib" or "test".
function(zq_use_pch target kind)
  if(NOT ZQ_PCH OR ZQ_FUZZ)
    return()
  endif()
  set(host zq_pch_${kind})
  if(NOT TARGET ${host})
    set(source ${PROJECT_BINARY_DIR}/zq_pch_${kind}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Hosts the project's precompiled headers.\n")
    add_library(${host} STATIC ${source})
    zq_defaults(${host})
    target_link_libraries(${host} PRIVATE zq_asio fmt::fmt)
    if(kind STREQUAL "test")
      target_link_libraries(${host} PRIVATE GTest::gtest)
      target_precompile_headers(${host} PRIVATE ${ZQ_PCH_HEADERS} <gtest/gtest.h>)
    else()
      target_precompile_headers(${host} PRIVATE ${ZQ_PCH_HEADERS})
    endif()
  endif()
  target_link_libraries(${target} PRIVATE zq_asio fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# zq_defaults(target): warnings as errors and the project's include root (src/).
function(zq_defaults target)
  target_compile_options(${target} PRIVATE ${ZQ_WARNINGS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  else()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  endif()
endfunction()

# zq_library(name SOURCES ... LIBS ...): a static library of our own code.
function(zq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  zq_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  zq_use_pch(${name} lib)
endfunction()

# zq_test(name SOURCES ... LIBS ...): a GoogleTest executable whose tests CTest lists.
function(zq_test name)
  if(NOT ZQ_TESTS OR ZQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zq_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  zq_use_pch(${name} test)
  # Parameterized tests are named by their case (a name generator); the
  # printed parameter stays out of the CTest name.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "ZQ_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# zq_test_runs(test PROGRAMS...): the test starts these programs of ours, so
# they are built before the test is linked. With Ninja that is a dependency of
# the link step alone, and the test's own sources compile meanwhile
# (add_dependencies would hold them back until every program is linked).
function(zq_test_runs test)
  if(NOT TARGET ${test})
    return()
  endif()
  foreach(program ${ARGN})
    if(CMAKE_GENERATOR MATCHES "Ninja")
      set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
    else()
      add_dependencies(${test} ${program})
    endif()
  endforeach()
endfunction()

# zq_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target, built only with ZQ_FUZZ.
function(zq_fuzzer name)
  if(NOT ZQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zq_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
