# Toolchain for the 64-bit Windows build (Debian: g++-mingw-w64-x86-64-posix).
set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
