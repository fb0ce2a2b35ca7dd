# Local notifications through the desktop's notification service over D-Bus.
find_package(QCoro6 REQUIRED COMPONENTS DBus)
target_sources(BrimblePlugins PRIVATE
    notifications/FreedesktopNotifications.cpp notifications/FreedesktopNotifications.h)
target_link_libraries(BrimblePlugins PUBLIC Qt6::DBus QCoro6::DBus)
