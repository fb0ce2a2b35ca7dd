target_sources(BrimbleCore PRIVATE
    core/AppConfig.cpp core/AppConfig.h
    core/AppSettings.cpp core/AppSettings.h
    core/Async.cpp core/Async.h
    core/Background.cpp core/Background.h
    core/Clock.cpp core/Clock.h
    core/DebugLog.cpp core/DebugLog.h
    core/Http.cpp core/Http.h
    core/Wakeup.h)
