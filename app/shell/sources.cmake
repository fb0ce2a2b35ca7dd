target_sources(App PRIVATE
    shell/AppAssets.cpp shell/AppAssets.h
    shell/AppViewController.cpp shell/AppViewController.h
    shell/BrimbleSplashPage.cpp shell/BrimbleSplashPage.h
    shell/ColorScheme.cpp shell/ColorScheme.h
    shell/Fullscreen.cpp shell/Fullscreen.h
    shell/QmlModule.cpp shell/QmlModule.h
    shell/QmlNavigator.cpp shell/QmlNavigator.h
    shell/Theme.cpp shell/Theme.h)
list(APPEND APP_QML_FILES
    shell/DialogHost.qml
    shell/KidsProgressBar.qml
    shell/MessageBarHost.qml
    shell/MyApp.qml
    shell/PageStack.qml
    shell/SplashPage.qml
    shell/WifiOffIcon.qml)
