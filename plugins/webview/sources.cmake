# The Qt WebEngine web view is a library of its own that the app loads when the first
# page needs it, so that the engine costs nothing while the splash and the home screen
# are shown. BrimblePlugins only holds the loader.
add_library(BrimbleWebView SHARED webview/QtWebView.cpp webview/QtWebView.h webview/WebViewEntry.cpp)
brimble_target_warnings(BrimbleWebView)
brimble_private_library(BrimbleWebView)
install(TARGETS BrimbleWebView LIBRARY DESTINATION ${BRIMBLE_INSTALL_PRIVATE_LIBDIR}
    PERMISSIONS ${BRIMBLE_LIBRARY_PERMISSIONS})
target_include_directories(BrimbleWebView PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(BrimbleWebView PUBLIC App Qt6::WebEngineQuick Qt6::WebEngineCore Qt6::WebChannel)
# The scripts the web view puts into every page, read at run time.
qt_add_resources(BrimbleWebView brimble_web_view_scripts
    PREFIX /brimble/webview
    BASE webview/scripts
    FILES webview/scripts/channel-bridge.js webview/scripts/channel-globals.js)

target_sources(BrimblePlugins PRIVATE webview/WebViewLoader.cpp webview/WebViewLoader.h)
add_dependencies(BrimblePlugins BrimbleWebView)
