# The library page: cards, covers, search and rescans over real game folders.
skarvel_qt_test(NAME tst_library_page)
