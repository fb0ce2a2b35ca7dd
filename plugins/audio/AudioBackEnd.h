#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace brimble {

// The part of an audio player that talks to the audio service. It is created, used and
// destroyed on the audio thread (AudioThread.h) and may block there for as long as the
// service does.
class AudioBackEnd {
public:
    virtual ~AudioBackEnd() = default;
    virtual void setLooping(bool loop) = 0;
    virtual void setVolume(double volume) = 0;
    // Plays the file from its start; throws std::exception with the reason when it cannot.
    virtual void play(const QString &path) = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;

    // Called on the audio thread when a sound has played to its end (not looping).
    std::function<void()> endOfMedia;
};

// Creates a back end on the audio thread, on the first play and on the first play after
// a release.
using AudioBackEndFactory = std::function<std::unique_ptr<AudioBackEnd>()>;

} // namespace brimble

// The entry of the Qt Multimedia back end's library (BrimbleAudio).
#define BRIMBLE_AUDIO_BACK_END_ENTRY "brimble_create_audio_back_end"
