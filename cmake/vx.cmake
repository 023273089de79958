# Settings shared by every target of the project.
add_library(vxcommon INTERFACE)
target_include_directories(vxcommon INTERFACE ${PROJECT_SOURCE_DIR}/lib)
target_compile_definitions(vxcommon INTERFACE
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
target_compile_options(vxcommon INTERFACE -Wall -Wextra $<$<BOOL:${VX_WERROR}>:-Werror>)
target_link_libraries(vxcommon INTERFACE ws2_32 winmm advapi32 ole32 uuid ntdll)

# Linux path -> the path a Wine program sees (drive Z: maps the Unix root).
function(vx_wine_path out path)
  string(REPLACE "/" "\\" p "${path}")
  set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()

vx_wine_path(VX_BIN_X64_WIN "${VX_BUILD_ROOT}/x64/bin")
vx_wine_path(VX_BIN_X86_WIN "${VX_BUILD_ROOT}/x86/bin")

# vx_add_test(<name> SOURCES <files...> [LIBS <libs...>] [RESOURCE_LOCK <names...>] [TIMEOUT <s>])
# A GoogleTest program registered with ctest and run under Wine. Tests see the bin folders of
# both architectures as VX_BIN_X64 and VX_BIN_X86 (Windows paths) for cross-process peers.
function(vx_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vxcommon gmock gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${VX_ARCH}
    ENVIRONMENT "VX_BIN_X64=${VX_BIN_X64_WIN};VX_BIN_X86=${VX_BIN_X86_WIN};VX_ARCH=${VX_ARCH}")
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

# vx_add_benchmark(<name> SOURCES <files...> [LIBS <libs...>]): built with everything, never run by ctest.
function(vx_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} vxcommon)
endfunction()

# vx_add_program(<name> SOURCES <files...> [LIBS <libs...>]): a helper or deliverable program.
function(vx_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} vxcommon)
endfunction()

# vx_library(<name> [DIR <folder>] [ENTRY <file>] [LIBS <libs...>]): the static library vx<name> made
# of every *.cpp of the calling folder (or of its sub-folder DIR, which then becomes an include
# folder of its users), less the program's ENTRY file, and one test program <name>_<file> per
# tests/*_test.cpp, linked with it. The test targets are returned in vx<name>_TESTS.
function(vx_library name)
  cmake_parse_arguments(L "" "DIR;ENTRY" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(L_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${L_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(L_ENTRY)
    list(REMOVE_ITEM sources ${dir}/${L_ENTRY})
  endif()
  add_library(vx${name} STATIC ${sources})
  set_target_properties(vx${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(vx${name} PUBLIC ${L_LIBS} vxcommon)
  if(L_DIR)
    target_include_directories(vx${name} PUBLIC ${dir})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(targets)
  foreach(test ${tests})
    get_filename_component(testname ${test} NAME_WE)
    vx_add_test(${name}_${testname} SOURCES ${test} LIBS vx${name})
    list(APPEND targets ${name}_${testname})
  endforeach()
  set(vx${name}_TESTS ${targets} PARENT_SCOPE)
endfunction()
