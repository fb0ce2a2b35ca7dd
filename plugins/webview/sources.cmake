# The Qt WebEngine web view is the QML module "Brimble.WebView": a library with the
# typed controller and a QML plugin that the QML engine loads when the first page's
# view imports the module, so that the engine costs nothing while the splash and the
# home screen are shown. Nothing else links it.
set(BRIMBLE_WEB_VIEW_QML_DIR ${CMAKE_BINARY_DIR}/${BRIMBLE_INSTALL_PRIVATE_LIBDIR}/qml/Brimble/WebView)
add_library(BrimbleWebView SHARED)
brimble_target_warnings(BrimbleWebView)
brimble_private_library(BrimbleWebView)
target_include_directories(BrimbleWebView PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The generated QML type registration includes the header by its file name.
target_include_directories(BrimbleWebView PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/webview)
target_link_libraries(BrimbleWebView PUBLIC App Qt6::WebEngineQuick Qt6::WebEngineCore Qt6::WebChannel)
# The view lies at the module's root, beside its qmldir, so that it sees the module's types.
set_source_files_properties(webview/PageWebEngineView.qml PROPERTIES QT_RESOURCE_ALIAS PageWebEngineView.qml)
qt_add_qml_module(BrimbleWebView
    URI Brimble.WebView
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${BRIMBLE_WEB_VIEW_QML_DIR}
    PLUGIN_TARGET BrimbleWebViewPlugin
    SOURCES webview/QtWebView.cpp webview/QtWebView.h
    QML_FILES webview/PageWebEngineView.qml)
# The plugin sits in LIBDIR/brimble-education/qml/Brimble/WebView, three folders below
# the library it loads.
set_target_properties(BrimbleWebViewPlugin PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${BRIMBLE_WEB_VIEW_QML_DIR} INSTALL_RPATH "$ORIGIN/../../..")
# The scripts the web view puts into every page, read at run time.
qt_add_resources(BrimbleWebView brimble_web_view_scripts
    PREFIX /brimble/webview
    BASE webview/scripts
    FILES webview/scripts/channel-bridge.js webview/scripts/channel-globals.js)
install(TARGETS BrimbleWebView LIBRARY DESTINATION ${BRIMBLE_INSTALL_PRIVATE_LIBDIR}
    PERMISSIONS ${BRIMBLE_LIBRARY_PERMISSIONS})
install(TARGETS BrimbleWebViewPlugin LIBRARY DESTINATION ${BRIMBLE_INSTALL_PRIVATE_LIBDIR}/qml/Brimble/WebView
    PERMISSIONS ${BRIMBLE_LIBRARY_PERMISSIONS})
install(FILES ${BRIMBLE_WEB_VIEW_QML_DIR}/qmldir DESTINATION ${BRIMBLE_INSTALL_PRIVATE_LIBDIR}/qml/Brimble/WebView)

# The app has the module at hand when its first page opens.
add_dependencies(BrimblePlugins BrimbleWebViewPlugin)
