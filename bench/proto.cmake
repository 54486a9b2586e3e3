# Protobuf codec: encoding the service's answers, decoding host and generator messages.
add_executable(zq_proto_bench ${CMAKE_CURRENT_LIST_DIR}/proto_bench.cpp)
zq_defaults(zq_proto_bench)
target_link_libraries(zq_proto_bench PRIVATE zq_proto benchmark::benchmark)
