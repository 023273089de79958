# 64-bit Windows programs, built with mingw-w64 (posix thread model) and run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VX_TRIPLE x86_64-w64-mingw32)
set(VX_ARCH x64 CACHE STRING "Target architecture name")
set(VX_WINE_LOADER /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader for this architecture")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
