list(APPEND APP_QML_FILES shell/Main.qml)
