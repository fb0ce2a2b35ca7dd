target_sources(App PRIVATE shell/Fullscreen.cpp shell/Fullscreen.h)
list(APPEND APP_QML_FILES shell/Main.qml)
target_sources(App PRIVATE shell/ColorScheme.cpp shell/ColorScheme.h)
# The generated QML type registration includes registered headers by bare file name.
target_include_directories(App PRIVATE ${CMAKE_CURRENT_LIST_DIR})
