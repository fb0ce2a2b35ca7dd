# Qt Multimedia is a library of its own that the audio thread loads, so that it and the
# sound server's client libraries cost the GUI thread nothing at start. BrimblePlugins
# holds the players, which hand their work to the audio thread.
add_library(BrimbleAudio SHARED audio/QtMediaBackEnd.cpp audio/AudioBackEnd.h)
brimble_target_warnings(BrimbleAudio)
brimble_private_library(BrimbleAudio)
install(TARGETS BrimbleAudio LIBRARY DESTINATION ${BRIMBLE_INSTALL_PRIVATE_LIBDIR}
    PERMISSIONS ${BRIMBLE_LIBRARY_PERMISSIONS})
target_link_libraries(BrimbleAudio PRIVATE Qt6::Multimedia)

target_sources(BrimblePlugins PRIVATE audio/QtAudioPlayer.cpp audio/QtAudioPlayer.h
    audio/AudioThread.cpp audio/AudioThread.h audio/AudioBackEnd.h)
target_link_libraries(BrimblePlugins PUBLIC ${CMAKE_DL_LIBS})
add_dependencies(BrimblePlugins BrimbleAudio)
