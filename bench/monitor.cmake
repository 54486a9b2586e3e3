# Folder monitor and catch-up: the debouncer, the summary of an event batch,
# edit to notification, a catch-up and the check of the watches at 10k files.
add_executable(quorvel_monitor_bench ${CMAKE_CURRENT_LIST_DIR}/monitor_bench.cpp)
zq_defaults(quorvel_monitor_bench)
target_link_libraries(quorvel_monitor_bench PRIVATE quorvel_workspace benchmark::benchmark)
