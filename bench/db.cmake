# Catalogue database: the catalogue operations against stores of 1k, 10k and
# 100k references.
if(TARGET quorvel_db)
  add_executable(quorvel_db_bench ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp)
  zq_defaults(quorvel_db_bench)
  target_link_libraries(quorvel_db_bench PRIVATE quorvel_db fmt::fmt)
endif()
