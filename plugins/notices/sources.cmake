# Registration of the notices' platform services (device info, messaging, notifications).
target_sources(BrimblePlugins PRIVATE notices/NoticePlugins.cpp notices/NoticePlugins.h)
