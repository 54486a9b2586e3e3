# quorvel: the service as a host sees it (Add to ready, a large Start, memory),
# and Ping round trips beside Redis's PING, through the built programs.
if(TARGET quorvel AND TARGET plaxen AND TARGET quorvel_test_host)
  find_package(CLI11 REQUIRED)

  add_executable(quorvel_bench ${CMAKE_CURRENT_LIST_DIR}/quorvel_bench.cpp)
  zq_defaults(quorvel_bench)
  target_link_libraries(quorvel_bench PRIVATE quorvel_test_host vxapi_media_fixture)
  target_compile_definitions(quorvel_bench PRIVATE
    ZQ_QUORVEL_PATH="$<TARGET_FILE:quorvel>" ZQ_PLAXEN_PATH="$<TARGET_FILE:plaxen>")
  add_dependencies(quorvel_bench quorvel plaxen)

  # quorvel with a counter of its allocations that the benchmark reads.
  add_executable(quorvel_counted ${PROJECT_SOURCE_DIR}/src/quorvel/main.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_counter.cpp)
  zq_defaults(quorvel_counted)
  set_target_properties(quorvel_counted PROPERTIES UNITY_BUILD OFF ZQ_BENCH_HELPER ON)
  target_link_libraries(quorvel_counted PRIVATE quorvel_service)

  add_executable(ping_bench ${CMAKE_CURRENT_LIST_DIR}/ping_bench.cpp)
  zq_defaults(ping_bench)
  target_link_libraries(ping_bench PRIVATE quorvel_test_host CLI11::CLI11)
  target_compile_definitions(ping_bench PRIVATE
    ZQ_QUORVEL_PATH="$<TARGET_FILE:quorvel>" ZQ_PLAXEN_PATH="$<TARGET_FILE:plaxen>"
    ZQ_QUORVEL_COUNTED_PATH="$<TARGET_FILE:quorvel_counted>")
  add_dependencies(ping_bench quorvel plaxen quorvel_counted)
endif()

# Snapshot generation on every core: a bulk import through the generator pool
# beside ffmpegthumbnailer, one child and the baseline build; latency under load.
if(TARGET quorvel AND TARGET plaxen AND TARGET quorvel_test_host)
  add_executable(quorvel_pool_bench ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cpp)
  zq_defaults(quorvel_pool_bench)
  target_link_libraries(quorvel_pool_bench PRIVATE quorvel_test_host vxapi_media_fixture CLI11::CLI11 fmt::fmt)
  target_compile_definitions(quorvel_pool_bench PRIVATE
    ZQ_QUORVEL_PATH="$<TARGET_FILE:quorvel>" ZQ_PLAXEN_PATH="$<TARGET_FILE:plaxen>")
  add_dependencies(quorvel_pool_bench quorvel plaxen)
endif()

# The catalogue as hosts load it: a mixed load of 64 hosts with memory, large
# listings and their refusal. Writes its large shows with the catalogue library.
if(TARGET quorvel AND TARGET plaxen AND TARGET quorvel_test_host)
  add_executable(quorvel_catalogue_bench ${CMAKE_CURRENT_LIST_DIR}/catalogue_service_bench.cpp)
  zq_defaults(quorvel_catalogue_bench)
  target_link_libraries(quorvel_catalogue_bench PRIVATE quorvel_test_host quorvel_workspace quorvel_db
                        vxapi_media_fixture fmt::fmt)
  target_compile_definitions(quorvel_catalogue_bench PRIVATE
    ZQ_QUORVEL_PATH="$<TARGET_FILE:quorvel>" ZQ_PLAXEN_PATH="$<TARGET_FILE:plaxen>")
  add_dependencies(quorvel_catalogue_bench quorvel plaxen)
endif()
