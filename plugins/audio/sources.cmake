target_sources(BrimblePlugins PRIVATE audio/QtAudioPlayer.cpp audio/QtAudioPlayer.h)
