# Cross build for 32-bit Windows with mingw-w64 (posix threads), run under
# Wine. scripts/setup-windows installs the toolchain and builds the static
# libACE (QV_ACE_ROOT) and GoogleTest (QV_WIN_PREFIX) this file expects.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
#         -DQV_ACE_ROOT=... -DQV_WIN_PREFIX=... -S . -B build-win
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QV_MINGW_TRIPLE i686-w64-mingw32)
# The posix thread variant by name: GoogleTest and std::thread need it, and
# no system-wide alternative has to be switched.
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QV_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Cross-built packages (GoogleTest) live in their own prefix; try_compile
# projects need to see it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE})
if(QV_WIN_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QV_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc is linked as a DLL (libgcc_s_dw2-1.dll, which brings
# libwinpthread-1.dll): a C++ exception thrown in one DLL can then unwind
# into another, as a library's throw must reach the plug-in's guard. With a
# static libgcc every DLL has its own unwinder and such a throw ends the
# process. libstdc++ stays static, so no DLL needs libstdc++-6.dll.
set(QV_WIN_LINK_FLAGS "-static-libstdc++ -shared-libgcc")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QV_WIN_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QV_WIN_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QV_WIN_LINK_FLAGS}")
# A build tree first configured with the old fully static link keeps
# "-static" in its cache, where _INIT no longer reaches.
foreach(kind EXE SHARED MODULE)
  if("${CMAKE_${kind}_LINKER_FLAGS}" STREQUAL "-static")
    set(CMAKE_${kind}_LINKER_FLAGS "${QV_WIN_LINK_FLAGS}" CACHE STRING
      "Flags used by the linker during all build types." FORCE)
  endif()
endforeach()

find_program(QV_WINE wine)
if(QV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE})
endif()
