target_sources(BrimblePlugins PRIVATE systemui/DesktopSystemUi.cpp systemui/DesktopSystemUi.h)
