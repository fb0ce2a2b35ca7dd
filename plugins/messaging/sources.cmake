# The push messaging client of the desktop (no messaging service is built in yet).
target_sources(BrimblePlugins PRIVATE
    messaging/DesktopMessagingClient.cpp messaging/DesktopMessagingClient.h)
