# The benchmark suite that scripts/bench runs: one program per row of its
# table, each printing RESULT lines the command turns into figures, peers
# and ratios. `bench_suite` builds everything the command needs.

# Where the programs find the module and the ThirdPart tree when the
# environment does not say (QV_MODULE_PATH, QV_TEST_ROOT).
set(qv_bench_paths
  QV_BENCH_MODULE="$<TARGET_FILE:qv_orva_filter>"
  QV_BENCH_TEST_ROOT="${QV_TEST_ROOT}/")

add_custom_target(bench_suite)

# Many ports fed at once, and the registry at 16 and 4096 ports: the
# scripted library only.
qv_add_bench(bench_many_ports SOURCES bench_many_ports.cpp LIBS qv_test_support)
qv_add_bench(bench_registry SOURCES bench_registry.cpp LIBS qv_test_support)
foreach(t bench_many_ports bench_registry)
  target_compile_definitions(${t} PRIVATE ${qv_bench_paths})
  add_dependencies(${t} scripted_orva_variants)
  add_dependencies(bench_suite ${t})
endforeach()

# CPU time and peak memory of whole programs (qvplay, ffmpeg).
add_executable(bench_meter bench_meter.cpp)
add_dependencies(bench_suite bench_meter)

# Rows of the reference playback library and the host program.
if(TARGET orva_reference)
  add_executable(bench_decode bench_decode.cpp)
  target_link_libraries(bench_decode PRIVATE orva_sys)
  add_dependencies(bench_decode orva_reference)
  add_dependencies(bench_suite bench_decode orva_reference)

  # Snapshot latency: the plug-in and the library against libavcodec.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_BENCH_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
  qv_add_bench(bench_snapshot SOURCES bench_snapshot.cpp
    LIBS qv_test_support PkgConfig::QV_BENCH_AV)
  target_compile_definitions(bench_snapshot PRIVATE ${qv_bench_paths})
  add_dependencies(bench_snapshot orva_reference)
  add_dependencies(bench_suite bench_snapshot)

  # Live streams: the plug-in and the library against a GStreamer live
  # pipeline fed the same buffers; without GStreamer, the plug-in's side
  # alone.
  option(QV_BENCH_GSTREAMER "bench_live: measure against GStreamer when it is there" ON)
  if(QV_BENCH_GSTREAMER)
    pkg_check_modules(QV_BENCH_GST IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0
      gstreamer-video-1.0)
  endif()
  pkg_check_modules(QV_BENCH_AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
  if(QV_BENCH_GST_FOUND)
    add_executable(bench_live bench_live.cpp bench_live_gstreamer.cpp)
    target_link_libraries(bench_live PRIVATE PkgConfig::QV_BENCH_GST)
  else()
    message(STATUS "bench_live: no GStreamer, the plug-in's side alone")
    add_executable(bench_live bench_live.cpp bench_live_no_peer.cpp)
  endif()
  target_link_libraries(bench_live PRIVATE qv_test_support Threads::Threads
    PkgConfig::QV_BENCH_AVFORMAT PkgConfig::QV_BENCH_AV)
  target_compile_definitions(bench_live PRIVATE ${qv_bench_paths}
    QV_BENCH_REFERENCE_DLL="$<TARGET_FILE_NAME:orva_reference>")
  add_dependencies(bench_live qv_orva_filter orva_reference)
  add_dependencies(bench_suite bench_live)

  # Sound against picture through a real sound server (PulseAudio, started
  # by scripts/bench), into an X window.
  pkg_check_modules(QV_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(bench_av_sync bench_av_sync.cpp)
  target_link_libraries(bench_av_sync PRIVATE qv_test_support Threads::Threads
    PkgConfig::QV_BENCH_AVFORMAT PkgConfig::QV_BENCH_AV PkgConfig::QV_BENCH_X11)
  target_compile_definitions(bench_av_sync PRIVATE ${qv_bench_paths}
    QV_BENCH_REFERENCE_DLL="$<TARGET_FILE_NAME:orva_reference>")
  add_dependencies(bench_av_sync qv_orva_filter orva_reference)
  add_dependencies(bench_suite bench_av_sync)
endif()
if(TARGET qvplay)
  add_dependencies(bench_suite qvplay)
endif()

# Rows whose programs other areas define.
foreach(t bench_once_parse bench_series_timer)
  if(TARGET ${t})
    add_dependencies(bench_suite ${t})
  endif()
endforeach()
