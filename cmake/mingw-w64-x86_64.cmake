# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers, the
# "posix" flavour (its libstdc++ has std::thread). The executables are linked
# statically so that they run on their own, under Wine or on Windows.
#
# The dependencies come from scripts/windows-deps, which builds them for this
# target into a prefix of their own; MOX_WINDOWS_DEPS (environment or cache)
# names it, by default the one that script fills.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MOX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MOX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MOX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MOX_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT MOX_WINDOWS_DEPS)
  if(DEFINED ENV{MOX_WINDOWS_DEPS})
    set(MOX_WINDOWS_DEPS "$ENV{MOX_WINDOWS_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(MOX_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/mox-windows-deps/${MOX_MINGW_TRIPLE}")
  else()
    set(MOX_WINDOWS_DEPS "$ENV{HOME}/.cache/mox-windows-deps/${MOX_MINGW_TRIPLE}")
  endif()
endif()
set(MOX_WINDOWS_DEPS "${MOX_WINDOWS_DEPS}" CACHE PATH "Prefix of the dependencies built for Windows")

# Libraries, headers and packages only from the compiler's own sysroot and the
# dependency prefix, never from the build machine; programs from the build
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MOX_MINGW_TRIPLE} ${MOX_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${MOX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
