target_sources(App PRIVATE
    viewer/FlashcardsWebViewPage.cpp viewer/FlashcardsWebViewPage.h
    viewer/PageBridges.cpp viewer/PageBridges.h
    viewer/PageNarration.cpp viewer/PageNarration.h
    viewer/PagePaths.cpp viewer/PagePaths.h
    viewer/PageScriptRuns.cpp
    viewer/PageScripts.cpp viewer/PageScripts.h
    viewer/PageWebView.cpp viewer/PageWebView.h
    viewer/PageWebViewPool.cpp viewer/PageWebViewPool.h
    viewer/VideoMedia.cpp viewer/VideoMedia.h
    viewer/VideoPlayerPage.cpp viewer/VideoPlayerPage.h)
list(APPEND APP_QML_FILES
    viewer/FlashcardsWebViewPage.qml
    viewer/PageWebViewHost.qml
    viewer/VideoPlayerPage.qml
    viewer/WebBackButton.qml)
# The QML type registration includes the screen headers by file name.
target_include_directories(App PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# The scripts and style sheets the viewer puts into pages, read at run time.
qt_add_resources(App brimble_page_scripts
    PREFIX /brimble/viewer
    BASE viewer/scripts
    FILES
        viewer/scripts/autoplay.js
        viewer/scripts/learning-layout.css
        viewer/scripts/learning-layout.js
        viewer/scripts/mute.js
        viewer/scripts/player-mute.js
        viewer/scripts/player.css
        viewer/scripts/player.js)
