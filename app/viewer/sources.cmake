list(APPEND APP_QML_FILES viewer/FlashcardsWebViewPage.qml)
