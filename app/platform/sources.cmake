target_sources(BrimbleCore PRIVATE
    platform/AudioPlayer.h
    platform/MethodChannel.cpp platform/MethodChannel.h
    platform/Navigator.cpp platform/Navigator.h
    platform/PlatformErrors.h
    platform/PlatformServices.cpp platform/PlatformServices.h
    platform/PreferencesStore.h
    platform/Screens.h
    platform/SystemUi.h)
target_sources(BrimbleCore PRIVATE
    platform/DeviceInfoSource.h
    platform/LocalNotifications.h
    platform/MessagingClient.h)
# The web view seam needs Qt Gui (colours), so it lives with the screens.
target_sources(App PRIVATE platform/WebViewController.cpp platform/WebViewController.h)
