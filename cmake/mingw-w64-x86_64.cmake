# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Libraries come from the prefix that scripts/build-win-deps.sh builds; set
# VELMOR_WIN_DEPS (cache or environment variable) to use another one. Without
# it, configuring runs that script, which only prints the prefix when the
# libraries are built already and builds them first otherwise (a few minutes).
#
# Everything is linked statically (libgcc, libstdc++, winpthread and the
# libraries from the prefix), so the programs need no DLL but the system's.
# Test programs run under Wine through cmake/wine-run.sh, which ctest and
# gtest_discover_tests use as the cross-compiling emulator.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMOR_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMOR_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMOR_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMOR_WIN_HOST}-windres)
set(CMAKE_AR ${VELMOR_WIN_HOST}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${VELMOR_WIN_HOST}-ranlib CACHE FILEPATH "Archive indexer")

# The dependency prefix. The toolchain file is read again for every
# try_compile project; those get the value through
# CMAKE_TRY_COMPILE_PLATFORM_VARIABLES and never run the script.
if(NOT VELMOR_WIN_DEPS AND DEFINED ENV{VELMOR_WIN_DEPS})
  set(VELMOR_WIN_DEPS "$ENV{VELMOR_WIN_DEPS}")
endif()
if(NOT VELMOR_WIN_DEPS)
  set(_velmor_deps_script "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-win-deps.sh")
  message(STATUS "Windows libraries: running ${_velmor_deps_script}")
  execute_process(
    COMMAND bash "${_velmor_deps_script}"
    OUTPUT_VARIABLE _velmor_deps_out
    RESULT_VARIABLE _velmor_deps_rc)
  if(NOT _velmor_deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-win-deps.sh failed (exit status ${_velmor_deps_rc})")
  endif()
  string(STRIP "${_velmor_deps_out}" _velmor_deps_out)
  string(REGEX REPLACE ".*\n" "" _velmor_deps_out "${_velmor_deps_out}")
  set(VELMOR_WIN_DEPS "${_velmor_deps_out}")
endif()
set(VELMOR_WIN_DEPS "${VELMOR_WIN_DEPS}" CACHE PATH
    "Prefix with the Windows builds of curl, libyaml, GoogleTest and nlohmann-json")
if(NOT IS_DIRECTORY "${VELMOR_WIN_DEPS}/lib")
  message(FATAL_ERROR "VELMOR_WIN_DEPS='${VELMOR_WIN_DEPS}' holds no libraries; "
                      "run scripts/build-win-deps.sh")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMOR_WIN_DEPS)

# Look for headers, libraries and CMake packages only in the prefix and the
# mingw-w64 sysroot; programs come from the build machine.
set(CMAKE_FIND_ROOT_PATH "${VELMOR_WIN_DEPS}" /usr/${VELMOR_WIN_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${VELMOR_WIN_DEPS}/lib/pkgconfig:${VELMOR_WIN_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config for the Windows libraries")

# One self-contained program: static libgcc, libstdc++ and winpthread.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine. A new Wine prefix takes a while to create,
# longer than test discovery may take, so configuring creates it.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
get_property(_velmor_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _velmor_in_try_compile)
  execute_process(COMMAND "${CMAKE_CROSSCOMPILING_EMULATOR}" --prepare
                  RESULT_VARIABLE _velmor_wine_rc)
  if(NOT _velmor_wine_rc EQUAL 0)
    message(WARNING "Could not create the Wine prefix; the tests will not run")
  endif()
endif()
