# Shows on shares: the polling walk of a 10,000-file tree on a bindfs mount.
add_executable(share_poll_bench ${CMAKE_CURRENT_LIST_DIR}/share_poll_bench.cpp)
zq_defaults(share_poll_bench)
target_include_directories(share_poll_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(share_poll_bench PRIVATE quorvel_monitor)
