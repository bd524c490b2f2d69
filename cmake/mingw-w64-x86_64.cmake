# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC, POSIX threads).
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVLM_WIN_DEPS=<prefix>
# (or VLM_WIN_DEPS in the environment); <prefix> is what scripts/windows/deps.sh prints.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VLM_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix variants: std::thread and std::mutex need the winpthreads runtime.
set(CMAKE_C_COMPILER ${VLM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VLM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VLM_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${VLM_MINGW_TRIPLE}-gcc-ar-posix)
find_program(CMAKE_RANLIB ${VLM_MINGW_TRIPLE}-gcc-ranlib-posix)

# Every program and DLL carries its own copy of the C, C++ and POSIX-threads
# runtime, so nothing but Windows' own DLLs has to be shipped beside it. A DLL
# exports nothing of a static library (the runtime exported from one DLL
# clashes with every program's own copy); with CMake's Makefiles generator a
# DLL's own objects are archived first and would lose their exports too, so
# build with Ninja (or export through a .def file).
set(VLM_MINGW_RUNTIME_LINK
  "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VLM_MINGW_RUNTIME_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VLM_MINGW_RUNTIME_LINK} -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VLM_MINGW_RUNTIME_LINK} -Wl,--exclude-libs,ALL")

# The cross-built dependencies: a cache variable, else the environment.
if(NOT VLM_WIN_DEPS AND DEFINED ENV{VLM_WIN_DEPS})
  set(VLM_WIN_DEPS "$ENV{VLM_WIN_DEPS}")
endif()
set(VLM_WIN_DEPS "${VLM_WIN_DEPS}" CACHE PATH "Prefix of the cross-built Windows dependencies")
# try_compile projects read this file again; they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VLM_WIN_DEPS)

# Only the dependency prefix and the mingw sysroot are searched for headers,
# libraries and packages; programs (sqlite3, python, ...) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VLM_MINGW_TRIPLE})
if(VLM_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VLM_WIN_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${VLM_WIN_DEPS}")
  # pkg-config must not offer the build machine's Linux libraries.
  set(ENV{PKG_CONFIG_LIBDIR} "${VLM_WIN_DEPS}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${VLM_MINGW_TRIPLE}/lib/pkgconfig")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run by the build (add_test, gtest_discover_tests) run under Wine,
# in a Wine prefix of the build's own, finding the dependencies' DLLs on WINEPATH.
# The prefix is made here, once per build folder: a program started while Wine
# makes it fails, and test discovery would time out waiting for it.
get_filename_component(VLM_WINE_RUN "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh" ABSOLUTE)
# -DCMAKE_CROSSCOMPILING_EMULATOR= (empty) leaves Wine out.
get_property(VLM_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(EXISTS /usr/lib/wine/wine64 AND EXISTS "${VLM_WINE_RUN}" AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(VLM_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wine")
  if(VLM_WIN_DEPS)
    list(APPEND VLM_WINE_ENV "WINEPATH=Z:${VLM_WIN_DEPS}/bin")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR env ${VLM_WINE_ENV} "${VLM_WINE_RUN}")
  if(NOT VLM_IN_TRY_COMPILE AND NOT EXISTS "${CMAKE_BINARY_DIR}/wine/prefix-ready")
    execute_process(COMMAND env "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" "${VLM_WINE_RUN}" --version
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
