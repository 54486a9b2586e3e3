# plaxen: snapshots through one running generator, beside the ffmpeg command.
if(TARGET plaxen AND TARGET plaxen_process)
  add_executable(plaxen_bench ${CMAKE_CURRENT_LIST_DIR}/plaxen_bench.cpp)
  zq_defaults(plaxen_bench)
  target_link_libraries(plaxen_bench PRIVATE plaxen_process vxapi_media_fixture benchmark::benchmark fmt::fmt)
  target_compile_definitions(plaxen_bench PRIVATE ZQ_PLAXEN_PATH="$<TARGET_FILE:plaxen>")
  add_dependencies(plaxen_bench plaxen)
endif()
