target_sources(App PRIVATE
    home/BrimbleHomePage.cpp home/BrimbleHomePage.h
    home/HomeLayout.cpp home/HomeLayout.h)
list(APPEND APP_QML_FILES
    home/ExitConfirmationDialog.qml
    home/HomePage.qml
    home/ImageButton.qml)
