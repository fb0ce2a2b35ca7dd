target_sources(App PRIVATE shell/Fullscreen.cpp shell/Fullscreen.h)
list(APPEND APP_QML_FILES shell/Main.qml)
