# The timeline ruler, the video view and the drawn icons.
skarvel_qt_test(NAME tst_timeline)
skarvel_qt_test(NAME tst_video_view)
