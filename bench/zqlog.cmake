# Logging: the filter check made before every event, line formatting, and the
# hand-over of lines to the background writer.
add_executable(zqlog_bench ${CMAKE_CURRENT_LIST_DIR}/zqlog_bench.cpp)
zq_defaults(zqlog_bench)
target_link_libraries(zqlog_bench PRIVATE zqlog benchmark::benchmark)
