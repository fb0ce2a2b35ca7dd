target_sources(BrimblePlugins PRIVATE appchannel/AppChannelHost.cpp appchannel/AppChannelHost.h
    appchannel/SpeechService.cpp appchannel/SpeechService.h)
target_link_libraries(BrimblePlugins PUBLIC Qt6::TextToSpeech Qt6::Gui)
