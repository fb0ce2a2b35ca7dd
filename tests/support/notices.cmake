# Fakes for push messaging, local notifications and device information, and a way
# to read the debug log in tests.
target_sources(BrimbleTestSupport PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/NoticeFakes.cpp ${CMAKE_CURRENT_LIST_DIR}/NoticeFakes.h
    ${CMAKE_CURRENT_LIST_DIR}/StdoutCapture.cpp ${CMAKE_CURRENT_LIST_DIR}/StdoutCapture.h)
