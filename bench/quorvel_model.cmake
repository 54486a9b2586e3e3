# Catalogue records: writing and reading their stored JSON form.
if(TARGET quorvel_model)
  add_executable(quorvel_model_bench ${CMAKE_CURRENT_LIST_DIR}/quorvel_model_bench.cpp)
  zq_defaults(quorvel_model_bench)
  target_link_libraries(quorvel_model_bench PRIVATE quorvel_model benchmark::benchmark)
endif()
