# The fake web view of the content viewer's tests (the seam lives in App).
target_sources(BrimbleTestSupport PRIVATE ${CMAKE_CURRENT_LIST_DIR}/FakeWebView.cpp ${CMAKE_CURRENT_LIST_DIR}/FakeWebView.h)
target_link_libraries(BrimbleTestSupport PUBLIC App)
