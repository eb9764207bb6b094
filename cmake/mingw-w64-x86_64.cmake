# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which std::thread and std::mutex need).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kez_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kez_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kez_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_kez_mingw}-windres)
set(CMAKE_AR ${_kez_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_kez_mingw}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${_kez_mingw}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_kez_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (CLI11, nlohmann-json) come from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The runtime (libgcc, libstdc++, winpthread) goes into every program and DLL,
# so they need nothing but the system's own DLLs. -static on the final link
# makes the linker take libwinpthread.a instead of its import library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine on this machine.
find_program(KEZ_WINE NAMES wine wine64)
if(KEZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEZ_WINE})
endif()
