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

if(ZQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ZQ_BUILD_DIR=${PROJECT_BINARY_DIR}")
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
