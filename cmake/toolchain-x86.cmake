# 32-bit Windows programs, built with mingw-w64 (posix thread model) and run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VX_TRIPLE i686-w64-mingw32)
set(VX_ARCH x86 CACHE STRING "Target architecture name")
set(VX_WINE_LOADER /usr/lib/wine/wine CACHE FILEPATH "Wine loader for this architecture")
# SSE2 arithmetic so that both architectures compute the same bits (x87 rounds differently).
set(VX_ARCH_FLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
