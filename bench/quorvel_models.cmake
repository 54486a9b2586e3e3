# Catalogue records: writing and reading their stored JSON form.
if(TARGET quorvel_models)
  add_executable(quorvel_models_bench ${CMAKE_CURRENT_LIST_DIR}/quorvel_models_bench.cpp)
  zq_defaults(quorvel_models_bench)
  target_link_libraries(quorvel_models_bench PRIVATE quorvel_models benchmark::benchmark)
endif()
