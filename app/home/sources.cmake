target_sources(App PRIVATE
    home/BrimbleHomePage.cpp home/BrimbleHomePage.h
    home/HomeMenuModel.cpp home/HomeMenuModel.h
    home/HomeMusic.cpp home/HomeMusic.h)
list(APPEND APP_QML_FILES
    home/ExitConfirmationDialog.qml
    home/HomePage.qml
    home/ImageButton.qml)
