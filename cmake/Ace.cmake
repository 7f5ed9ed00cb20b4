# ACE: Debian's libace-dev through pkg-config, or on a Windows cross build
# the static libACE that scripts/setup-windows builds (QV_ACE_ROOT).
if(WIN32)
  set(QV_ACE_ROOT "" CACHE PATH "ACE source tree with a cross-built static libACE")
  if(NOT EXISTS "${QV_ACE_ROOT}/lib/libACE.a" OR NOT EXISTS "${QV_ACE_ROOT}/ace/config.h")
    message(FATAL_ERROR "QV_ACE_ROOT (${QV_ACE_ROOT}) holds no cross-built static libACE: "
      "run scripts/setup-windows and pass the QV_ACE_ROOT it prints")
  endif()
  add_library(ace_lib INTERFACE)
  target_include_directories(ace_lib SYSTEM INTERFACE ${QV_ACE_ROOT})
  target_compile_definitions(ace_lib INTERFACE ACE_AS_STATIC_LIBS __ACE_INLINE__)
  target_link_libraries(ace_lib INTERFACE ${QV_ACE_ROOT}/lib/libACE.a ws2_32 mswsock netapi32 iphlpapi)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
  add_library(ace_lib INTERFACE)
  target_link_libraries(ace_lib INTERFACE PkgConfig::ACE)
endif()
