# Cross build for 64-bit Windows with mingw-w64's posix thread model (the win32 model has no
# std::mutex / std::thread). Everything is linked statically into one executable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Third-party pieces built from Debian's sources by scripts/setup.sh.
if(DEFINED ENV{DROVELIN_DEPS})
  set(_deps "$ENV{DROVELIN_DEPS}")
else()
  set(_deps "/var/cache/drovelin-deps")
endif()
set(DROVELIN_WIN_DEPS "${_deps}/mingw64" CACHE PATH "prefix of the Windows third-party libraries")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${DROVELIN_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
