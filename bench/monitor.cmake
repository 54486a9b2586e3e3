# Folder monitor: the debouncer and the summary of an event batch.
add_executable(quorvel_monitor_bench ${CMAKE_CURRENT_LIST_DIR}/monitor_bench.cpp)
zq_defaults(quorvel_monitor_bench)
target_link_libraries(quorvel_monitor_bench PRIVATE quorvel_monitor benchmark::benchmark)
