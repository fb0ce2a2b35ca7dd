target_sources(BrimblePlugins PRIVATE webview/QtWebView.cpp webview/QtWebView.h)
target_link_libraries(BrimblePlugins PUBLIC Qt6::WebEngineQuick Qt6::WebEngineCore Qt6::WebChannel)
