# Cross-building for 64-bit Windows with Debian's mingw-w64 (the POSIX
# thread model, for std::thread and std::mutex), the tests run under Wine:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELPADRO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELPADRO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELPADRO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELPADRO_MINGW_TRIPLE}-windres)

# Libraries and headers from the mingw sysroot only, so that no Linux
# header or library gets in; programs (the host's tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELPADRO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and test discovery run the programs through Wine (wine64 binfmt is
# not assumed). WINEPREFIX and WINEDEBUG come from the environment.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
