# The clips column and the scene parameters column.
skarvel_qt_test(NAME tst_cliplist)
skarvel_qt_test(NAME tst_params)

# A real drag and drop needs a display server: the reorder case runs again
# under Xvfb (the offscreen run skips it).
add_test(NAME tst_cliplist_drag COMMAND ${XVFB_RUN} -a -s "-screen 0 1600x1000x24"
         $<TARGET_FILE:tst_cliplist> drag_to_the_top_reorders)
set_tests_properties(tst_cliplist_drag PROPERTIES LABELS "xvfb" TIMEOUT 300 RUN_SERIAL ON)
