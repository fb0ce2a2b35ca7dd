# Sources of this subsystem: target_sources(BrimbleCore ...) for code without UI, target_sources(App ...) and APP_QML_FILES for screens.
