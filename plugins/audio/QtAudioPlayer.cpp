#include "QtAudioPlayer.h"

#include "MediaWarmUp.h"

#include "base/AppConfig.h"
#include "platform/PlatformErrors.h"

#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace brimble {

QtAudioPlayer::QtAudioPlayer(QObject *parent) : AudioPlayer(parent) {}

QtAudioPlayer::~QtAudioPlayer()
{
    destroyPlayer();
}

void QtAudioPlayer::ensurePlayer()
{
    if (_player)
        return;
    _output = std::make_unique<QAudioOutput>();
    _player = std::make_unique<QMediaPlayer>();
    _player->setAudioOutput(_output.get());
    _output->setVolume(float(_volume));
    _player->setLoops(_mode == ReleaseMode::Loop ? QMediaPlayer::Infinite : 1);
    connect(_player.get(), &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia && _mode == ReleaseMode::Stop)
            emit completed();
    });
}

void QtAudioPlayer::destroyPlayer()
{
    ++_requests;
    if (_player) {
        _player->disconnect(this);
        _player->stop();
    }
    _player.reset();
    _output.reset();
}

void QtAudioPlayer::play(const QString &path, double volume)
{
    if (!QFileInfo(path).isFile())
        throw PlatformException(QStringLiteral("AudioPlayerError"), QStringLiteral("No such sound: %1").arg(path));
    ensurePlayer();
    _volume = volume;
    _output->setVolume(float(volume));
    _player->stop();
    const QUrl source = QUrl::fromLocalFile(path);
    if (_player->source() != source)
        _player->setSource(source);
    else
        _player->setPosition(0);
    _player->play();
    if (_player->error() != QMediaPlayer::NoError)
        throw PlatformException(QStringLiteral("AudioPlayerError"), _player->errorString());
}

QCoro::Task<> QtAudioPlayer::setAudioContext()
{
    co_return; // desktops have no audio context
}

QCoro::Task<> QtAudioPlayer::setReleaseMode(ReleaseMode mode)
{
    _mode = mode;
    if (_player)
        _player->setLoops(mode == ReleaseMode::Loop ? QMediaPlayer::Infinite : 1);
    co_return;
}

QCoro::Task<> QtAudioPlayer::setVolume(double volume)
{
    _volume = volume;
    if (_output)
        _output->setVolume(float(volume));
    co_return;
}

QCoro::Task<> QtAudioPlayer::playAsset(QString fileName, double volume)
{
    co_await playWhenReady(appAssetPath(QStringLiteral("assets/") + fileName), volume);
}

QCoro::Task<> QtAudioPlayer::playFile(QString path, double volume)
{
    co_await playWhenReady(std::move(path), volume);
}

QCoro::Task<> QtAudioPlayer::playWhenReady(QString path, double volume)
{
    if (!QFileInfo(path).isFile())
        throw PlatformException(QStringLiteral("AudioPlayerError"), QStringLiteral("No such sound: %1").arg(path));
    // The media framework may still be starting: the GUI thread waits without blocking.
    // A pause, stop or release asked for meanwhile wins over this play.
    QPointer<QtAudioPlayer> self(this);
    const quint64 request = ++_requests;
    co_await mediaFrameworkReady();
    if (!self || request != _requests)
        co_return;
    play(path, volume);
}

QCoro::Task<> QtAudioPlayer::pause()
{
    ++_requests;
    if (_player)
        _player->pause();
    co_return;
}

QCoro::Task<> QtAudioPlayer::stop()
{
    ++_requests;
    if (_player)
        _player->stop();
    co_return;
}

QCoro::Task<> QtAudioPlayer::release()
{
    destroyPlayer();
    co_return;
}

QCoro::Task<> QtAudioPlayer::dispose()
{
    destroyPlayer();
    co_return;
}

} // namespace brimble
