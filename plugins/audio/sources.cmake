target_sources(BrimblePlugins PRIVATE audio/QtAudioPlayer.cpp audio/QtAudioPlayer.h
    audio/MediaWarmUp.cpp audio/MediaWarmUp.h)
target_link_libraries(BrimblePlugins PUBLIC ${CMAKE_DL_LIBS})
