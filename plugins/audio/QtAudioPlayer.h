#pragma once

#include "AudioBackEnd.h"

#include "platform/AudioPlayer.h"

#include <chrono>
#include <memory>

namespace brimble {

// The back end on Qt Multimedia (a media player and its audio output), from the
// library BrimbleAudio next to the app's other libraries. Called on the audio thread;
// throws std::exception when the library cannot be loaded.
std::unique_ptr<AudioBackEnd> createQtMediaBackEnd();

// Loads that library once per process (any thread); throws as above.
void loadQtMediaBackEnd();

// AudioPlayer whose media objects live on the audio thread. Every call returns without
// waiting for the audio service: pause, stop, volume and release are queued there in
// order; a play waits for playback to start without blocking, and at most the answer
// limit. A released player holds no platform resources.
class QtAudioPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kAnswerLimit{5000};

    explicit QtAudioPlayer(AudioBackEndFactory factory = createQtMediaBackEnd,
                           std::chrono::milliseconds answerLimit = kAnswerLimit, QObject *parent = nullptr);
    ~QtAudioPlayer() override;

    QCoro::Task<> setAudioContext() override;
    QCoro::Task<> setReleaseMode(ReleaseMode mode) override;
    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> playAsset(QString fileName, double volume) override;
    QCoro::Task<> playFile(QString path, double volume) override;
    QCoro::Task<> pause() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> release() override;
    QCoro::Task<> dispose() override;

    struct Core;

private:
    QCoro::Task<> _play(QString path, double volume);
    void _post(std::function<void(Core &)> work);
    void _release();
    void _endOfMedia(quint64 request);

    std::shared_ptr<Core> _core; // used on the audio thread only
    std::chrono::milliseconds _answerLimit;
    ReleaseMode _mode = ReleaseMode::Stop;
    quint64 _requests = 0; // play, pause, stop and release requests so far
};

} // namespace brimble
