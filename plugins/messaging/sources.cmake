# The push messaging client: configuration, transports and the client the app uses.
target_sources(BrimblePlugins PRIVATE
    messaging/DesktopMessagingClient.cpp messaging/DesktopMessagingClient.h
    messaging/MessagingTransport.cpp messaging/MessagingTransport.h)
