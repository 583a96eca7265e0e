# The render progress dialog with the render notification, and the Drive
# sync dialog against the fake Google the Drive tests serve on loopback.
skarvel_qt_test(NAME tst_render_dialog)

skarvel_qt_test(NAME tst_drive_dialog)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(tst_drive_dialog PRIVATE ${PROJECT_SOURCE_DIR}/drive/tests/fake_google.cpp)
target_include_directories(tst_drive_dialog PRIVATE ${PROJECT_SOURCE_DIR}/drive/tests)
target_link_libraries(tst_drive_dialog PRIVATE PkgConfig::HTTPLIB OpenSSL::Crypto)
