# Message throughput of the actor runtime.
add_executable(actor_bench ${CMAKE_CURRENT_LIST_DIR}/actor_bench.cpp)
zq_defaults(actor_bench)
target_link_libraries(actor_bench PRIVATE actor benchmark::benchmark)
