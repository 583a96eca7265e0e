# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads, so
# std::thread and std::mutex work) and the tests run under wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Header-only libraries come from Debian's own packages (nlohmann-json,
# Boost.Asio/Beast, stb, CLI11, fmt); nothing is downloaded.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ run-times go into each program, so the programs need no
# mingw DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's header-only libraries live in /usr/include, which must not be
# searched whole (its C headers are the Linux ones): each is reached
# through a folder of links holding only those libraries.
set(SKARVEL_HOST_HEADERS "${CMAKE_BINARY_DIR}/debian-headers")
file(MAKE_DIRECTORY "${SKARVEL_HOST_HEADERS}")
foreach(lib nlohmann boost stb CLI fmt)
  if(EXISTS "/usr/include/${lib}" AND NOT EXISTS "${SKARVEL_HOST_HEADERS}/${lib}")
    file(CREATE_LINK "/usr/include/${lib}" "${SKARVEL_HOST_HEADERS}/${lib}" SYMBOLIC)
  endif()
endforeach()
# Windows 10 and later: the calls the build uses exist there.
set(CMAKE_CXX_FLAGS_INIT
  "-isystem ${SKARVEL_HOST_HEADERS} -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNOMINMAX -DUNICODE -D_UNICODE")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# ctest runs the Windows programs under wine.
find_program(SKARVEL_WINE NAMES wine64 wine)
if(SKARVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SKARVEL_WINE}")
endif()
