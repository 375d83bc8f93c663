# Toolchain for the 32-bit Windows build (Debian: g++-mingw-w64-i686-posix), for old boards.
set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
