# The Windows build, as far as it stands today: the parts of the engine and
# the Drive library that need no launcher, files or places of the system
# (hashes and random bytes, the label drawer, the HTTP client, the sign-in
# listener), with their tests. The whole engine, Drive and the service
# follow once the platform layer exists.
set(SKARVEL_WIN_SRC ${PROJECT_SOURCE_DIR})

add_library(skarvel_engine_pieces STATIC
  ${SKARVEL_WIN_SRC}/engine/src/crypto.cpp
  ${SKARVEL_WIN_SRC}/engine/src/sys/crypto_bcrypt.cpp
  ${SKARVEL_WIN_SRC}/engine/src/label_png.cpp)
target_include_directories(skarvel_engine_pieces PUBLIC ${SKARVEL_WIN_SRC}/engine/include ${SKARVEL_WIN_SRC}/platform/include)
target_link_libraries(skarvel_engine_pieces PUBLIC bcrypt Threads::Threads PRIVATE skarvel_warnings)

add_library(skarvel_drive_pieces STATIC
  ${SKARVEL_WIN_SRC}/drive/src/sys/http_winhttp.cpp
  ${SKARVEL_WIN_SRC}/drive/src/redirect_listener.cpp)
target_include_directories(skarvel_drive_pieces PUBLIC ${SKARVEL_WIN_SRC}/drive/include)
target_link_libraries(skarvel_drive_pieces
  PUBLIC skarvel_engine_pieces winhttp ws2_32 mswsock Threads::Threads PRIVATE skarvel_warnings)

if(SKARVEL_TESTS)
  # Debian ships GoogleTest as sources; built here with the cross compiler.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  add_executable(windows_pieces_tests
    ${SKARVEL_WIN_SRC}/engine/tests/crypto_test.cpp
    ${SKARVEL_WIN_SRC}/engine/tests/label_png_test.cpp
    ${SKARVEL_WIN_SRC}/engine/tests/support/temp_files.cpp
    ${SKARVEL_WIN_SRC}/drive/tests/loopback_test.cpp)
  target_include_directories(windows_pieces_tests PRIVATE ${SKARVEL_WIN_SRC}/engine/tests/support)
  target_link_libraries(windows_pieces_tests PRIVATE skarvel_drive_pieces gtest_main skarvel_warnings)
  # One wine start for the whole run.
  add_test(NAME windows_pieces_tests COMMAND windows_pieces_tests)
  set_tests_properties(windows_pieces_tests PROPERTIES TIMEOUT 300)
endif()
