# The libraries the Windows cross build stands on, as the targets the rest
# of the build links on every system. Debian ships no Windows builds of
# them, but these are header-only (reached through the toolchain's folder
# of links) or, for GoogleTest, built here from Debian's sources.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(Boost::headers INTERFACE IMPORTED)
# Asio's sockets; the Windows 10 API level comes from the toolchain.
set_target_properties(Boost::headers PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

if(SKARVEL_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # (Its own CMake names the targets GTest::gtest, GTest::gtest_main, ...)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # Each test program runs as one test under wine: one wine start per
  # program instead of one per test case (listing the cases would also
  # start wine at build time).
  function(gtest_discover_tests target)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  endfunction()
endif()

# stb (label images) lies among those links too.
set(STB_INCLUDE_DIR "${SKARVEL_HOST_HEADERS}")
