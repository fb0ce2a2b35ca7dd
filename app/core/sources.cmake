target_sources(BrimbleCore PRIVATE
    core/AppConfig.cpp core/AppConfig.h
    core/AppSettings.cpp core/AppSettings.h
    core/Async.cpp core/Async.h
    core/Background.cpp core/Background.h
    core/DebugLog.cpp core/DebugLog.h
    core/Http.cpp core/Http.h
    core/Logging.cpp core/Logging.h
    core/ResourceText.cpp core/ResourceText.h
    core/Wakeup.h)
