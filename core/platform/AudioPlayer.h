#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

namespace brimble {

enum class ReleaseMode { Stop, Loop };

// One audio player. Every operation completes once the platform has carried it out (or,
// where the platform works on a thread of its own, once it is queued there in order; a
// play still completes once playback has started) and throws PlatformException (or
// MissingPluginException without an audio service). A released player can play again;
// it then acquires its resources anew.
class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioPlayer() override = default;

    // Mobile platforms take an audio context (category, focus, ...); desktops take none.
    virtual QCoro::Task<> setAudioContext() = 0;
    virtual QCoro::Task<> setReleaseMode(ReleaseMode mode) = 0;
    virtual QCoro::Task<> setVolume(double volume) = 0;
    // Plays an app asset by its file name inside the app's "assets/" folder, from its
    // start; completes once playback has started.
    virtual QCoro::Task<> playAsset(QString fileName, double volume = 1.0) = 0;
    // Plays a file on disk from its start; completes once playback has started.
    virtual QCoro::Task<> playFile(QString path, double volume = 1.0) = 0;
    virtual QCoro::Task<> pause() = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> release() = 0;
    // Stops and frees everything; the player is not used afterwards.
    virtual QCoro::Task<> dispose() = 0;

signals:
    // The sound played to its end (not emitted by stop, pause or release).
    void completed();
};

// Disposes of a player whose owner is gone; the task owns the player until then.
inline QCoro::Task<> disposePlayer(std::unique_ptr<AudioPlayer> player)
{
    co_await player->dispose();
}

} // namespace brimble
