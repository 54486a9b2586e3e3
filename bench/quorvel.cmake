# quorvel: the service as a host sees it (Ping round trips, Add to ready,
# a large Start, memory), through the built programs.
if(TARGET quorvel AND TARGET plaxen AND TARGET quorvel_test_host)
  add_executable(quorvel_bench ${CMAKE_CURRENT_LIST_DIR}/quorvel_bench.cpp)
  zq_defaults(quorvel_bench)
  target_link_libraries(quorvel_bench PRIVATE quorvel_test_host vxapi_media_fixture)
  target_compile_definitions(quorvel_bench PRIVATE
    ZQ_QUORVEL_PATH="$<TARGET_FILE:quorvel>" ZQ_PLAXEN_PATH="$<TARGET_FILE:plaxen>")
  add_dependencies(quorvel_bench quorvel plaxen)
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
