# The scripted loopback HTTP server of the network tests.
target_sources(BrimbleTestSupport PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/TestHttpServer.cpp ${CMAKE_CURRENT_LIST_DIR}/TestHttpServer.h)
target_link_libraries(BrimbleTestSupport PUBLIC Qt6::Network)
