#pragma once

#include "platform/AudioPlayer.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <memory>

namespace brimble {

// AudioPlayer on Qt Multimedia. The media player is created on the first play and
// destroyed by release(), so a released player holds no platform resources.
class QtAudioPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    explicit QtAudioPlayer(QObject *parent = nullptr);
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

private:
    void ensurePlayer();
    void destroyPlayer();
    void play(const QString &path, double volume);
    QCoro::Task<> playWhenReady(QString path, double volume);

    std::unique_ptr<QAudioOutput> _output;
    std::unique_ptr<QMediaPlayer> _player;
    ReleaseMode _mode = ReleaseMode::Stop;
    double _volume = 1.0;
    quint64 _requests = 0; // play, pause, stop and release requests so far
};

} // namespace brimble
