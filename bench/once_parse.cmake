# bench_once_parse: the per-packet stream path against its design floor.
# Runs standalone; the module and the scripted library are found where this
# build puts them.
qv_add_bench(bench_once_parse
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_once_parse.cpp
  LIBS qv_test_support ace_lib)
target_compile_definitions(bench_once_parse PRIVATE
  QV_BENCH_MODULE_PATH="$<TARGET_FILE:qv_orva_filter>"
  QV_BENCH_TEST_ROOT="${QV_TEST_ROOT}")
add_dependencies(bench_once_parse scripted_orva_scripted)
