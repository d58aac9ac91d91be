# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which
# std::thread and std::mutex need) and finds libraries only in the Windows library cache that
# scripts/windows-build fills, never in the build machine's /usr.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# The cache is ORVELLE_WIN_CACHE (environment or -D), /var/cache/orvelle/win64 by default: one
# install prefix per library (<cache>/<name>/{include,lib,...}), each with a .stamp beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVELLE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVELLE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVELLE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVELLE_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ORVELLE_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVELLE_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")
# Test programs run through Wine when CTest or gtest_discover_tests starts them.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The toolchain file is read again for every try_compile project: pass the cache along.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVELLE_WIN_CACHE)
if(NOT ORVELLE_WIN_CACHE)
  if(DEFINED ENV{ORVELLE_WIN_CACHE} AND NOT "$ENV{ORVELLE_WIN_CACHE}" STREQUAL "")
    set(ORVELLE_WIN_CACHE "$ENV{ORVELLE_WIN_CACHE}")
  else()
    set(ORVELLE_WIN_CACHE /var/cache/orvelle/win64)
  endif()
endif()

# Every library prefix that scripts/windows-build finished (it writes .stamp last).
file(GLOB _orvelle_stamps ${ORVELLE_WIN_CACHE}/*/.stamp)
set(ORVELLE_WIN_PREFIXES)
foreach(_stamp IN LISTS _orvelle_stamps)
  get_filename_component(_dir ${_stamp} DIRECTORY)
  list(APPEND ORVELLE_WIN_PREFIXES ${_dir})
endforeach()

# The compiler's own headers and libraries come from its sysroot; everything else only from the
# cache. Programs (pkg-config, wine) still come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVELLE_MINGW_TRIPLET} ${ORVELLE_WIN_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives first: the agent is one self-contained executable.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)

# pkg-config reads the cache's .pc files and nothing of the build machine's.
set(_pc_dirs)
foreach(_dir IN LISTS ORVELLE_WIN_PREFIXES)
  foreach(_sub lib/pkgconfig share/pkgconfig)
    if(IS_DIRECTORY ${_dir}/${_sub})
      list(APPEND _pc_dirs ${_dir}/${_sub})
    endif()
  endforeach()
endforeach()
string(REPLACE ";" ":" _pc_dirs "${_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
