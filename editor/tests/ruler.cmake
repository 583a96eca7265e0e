# The timeline ruler, the video view and the drawn icons.
skarvel_qt_test(NAME tst_timeline SOURCES timeline.cpp theme.cpp session.cpp)
skarvel_qt_test(NAME tst_video_view SOURCES video_view.cpp theme.cpp icons.cpp)
