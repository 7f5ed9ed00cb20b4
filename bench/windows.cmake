# The Windows build's benchmark programs, which the command runs under Wine
# beside their Linux builds: the reference library's decode speed and live
# latency through the plug-in. `bench_suite` builds them.
find_package(Threads REQUIRED)
add_custom_target(bench_suite)

add_executable(bench_decode bench_decode.cpp)
target_link_libraries(bench_decode PRIVATE orva_sys)
add_dependencies(bench_decode orva_reference)
add_dependencies(bench_suite bench_decode orva_reference)

# Live latency through the Windows module and the Windows reference
# library: the plug-in's side alone (no peer player here). The FFmpeg DLLs
# it decodes the clip's pictures with lie beside it.
add_executable(bench_live bench_live.cpp bench_live_no_peer.cpp)
target_link_libraries(bench_live PRIVATE qv_test_support Threads::Threads orva_ref_media)
target_compile_definitions(bench_live PRIVATE
  QV_BENCH_MODULE="$<TARGET_FILE:qv_orva_filter>"
  QV_BENCH_TEST_ROOT="${QV_TEST_ROOT}/"
  QV_BENCH_REFERENCE_DLL="$<TARGET_FILE_NAME:orva_reference>")
add_dependencies(bench_live qv_orva_filter orva_reference)
add_custom_command(TARGET bench_live POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ORVA_REF_MEDIA_DLLS} $<TARGET_FILE_DIR:bench_live>/
  VERBATIM)
add_dependencies(bench_suite bench_live)
