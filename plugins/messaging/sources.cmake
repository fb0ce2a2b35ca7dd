# The push messaging client of the desktop: the content server's notice stream.
target_sources(BrimblePlugins PRIVATE
    messaging/DesktopMessagingClient.cpp messaging/DesktopMessagingClient.h
    messaging/EventStream.cpp messaging/EventStream.h)
