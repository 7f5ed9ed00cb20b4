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

# Static by default: no DLL needs the GCC runtime DLLs or
# libwinpthread-1.dll beside it. The price: every DLL carries its own
# unwinder, so a C++ exception cannot leave the DLL that threw it (the
# process terminates). QV_WIN_SHARED_LIBGCC=ON links libgcc as a DLL
# (libgcc_s_dw2-1.dll, which brings libwinpthread-1.dll), and exceptions
# cross; libstdc++ stays static. Targets that add -static themselves
# override it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WIN_SHARED_LIBGCC)
if(QV_WIN_SHARED_LIBGCC)
  set(QV_WIN_LINK_FLAGS "-static-libstdc++ -shared-libgcc")
else()
  set(QV_WIN_LINK_FLAGS "-static")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QV_WIN_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QV_WIN_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QV_WIN_LINK_FLAGS}")

find_program(QV_WINE wine)
if(QV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE})
endif()
