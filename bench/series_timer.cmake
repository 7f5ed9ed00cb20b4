# bench_series_timer: punctuality of a 50 x 40 ms series, the timer built
# into the program with an action that only notes the time of each run.
qv_add_bench(bench_series_timer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_series_timer.cpp
    ${PROJECT_SOURCE_DIR}/src/series_clock.cpp
  LIBS qv_plugin_headers qv_common orva_sys ace_lib)
