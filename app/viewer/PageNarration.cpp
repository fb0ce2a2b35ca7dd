/*
 * Plays a page's clip and repeats it after a pause, using a generation number to cancel stale
 * work. pageFinished() picks the clip and subscribes to its end; each end schedules a delayed
 * replay, which playIfCurrent() drops if stop(), close() or a newer clip has raised the number
 * meanwhile. The player is gone once close() has run, so the coroutines check for that after a
 * wait before using it again.
 */
#include "PageNarration.h"

#include "PagePaths.h"
#include "base/Async.h"

#include <QPointer>

namespace brimble {

namespace {
// Owns the player until its release has completed.
QCoro::Task<> releasePlayer(std::unique_ptr<AudioPlayer> player)
{
    co_await player->release();
}
} // namespace

PageNarration::PageNarration(std::unique_ptr<AudioPlayer> player, std::chrono::milliseconds replayDelay,
                             QObject *parent)
    : QObject(parent), _player(std::move(player)), _replayDelay(replayDelay)
{
}

PageNarration::~PageNarration()
{
    close();
}

void PageNarration::close()
{
    if (_closed)
        return;
    _closed = true;
    ++_generation; // no pending replay may start
    unsubscribe();
    // Moves the player out, leaving _player null; the _closed checks elsewhere keep it from being
    // used afterwards.
    spawn(releasePlayer(std::move(_player)));
}

void PageNarration::unsubscribe()
{
    if (_completeSubscription) {
        disconnect(*_completeSubscription);
        _completeSubscription.reset();
    }
}

void PageNarration::pause()
{
    if (_closed)
        return;
    _isAppActive = false;
    spawn(_player->pause());
}

void PageNarration::resume()
{
    if (_closed)
        return;
    _isAppActive = true;
    // Keeps the generation, so an existing end-of-clip subscription stays valid.
    if (_currentAsset)
        spawn(playIfCurrent(_generation));
}

QCoro::Task<> PageNarration::pageFinished(QString url)
{
    QPointer<PageNarration> self(this);
    const std::optional<QString> clip = _pageVoiceAssetForUrl(url);
    if (clip && clip == _currentAsset)
        co_return; // the clip of this page goes on, its replay cycle included
    co_await stop();
    if (!self || !self->isShown())
        co_return;
    // Recorded even while the app is in the background, so that resume() finds a clip to play.
    _currentAsset = clip;
    if (!clip || !_isAppActive)
        co_return;
    co_await _player->setAudioContext();
    if (!self || !self->isShown())
        co_return;
    co_await _player->setReleaseMode(ReleaseMode::Stop);
    if (!self || !self->isShown())
        co_return;
    const int generation = ++_generation;
    unsubscribe();
    _completeSubscription = connect(_player.get(), &AudioPlayer::completed, this,
                                    [this, generation] { spawn(replayAfterDelay(generation)); });
    co_await playIfCurrent(generation);
}

QCoro::Task<> PageNarration::stop()
{
    ++_generation;
    _currentAsset.reset();
    unsubscribe();
    if (!isShown())
        co_return;
    co_await _player->stop();
}

QCoro::Task<> PageNarration::playIfCurrent(int generation)
{
    // With a 5000 ms delay, the replay of a generation 3 clip that ended just before stop() is
    // dropped here, since _generation is then 4.
    if (!isShown() || !_currentAsset || generation != _generation || !_isAppActive)
        co_return;
    co_await _player->playAsset(*_currentAsset, 1.0);
}

QCoro::Task<> PageNarration::replayAfterDelay(int generation)
{
    QPointer<PageNarration> self(this);
    co_await delay(_replayDelay);
    if (!self || !self->isShown())
        co_return;
    co_await playIfCurrent(generation);
}

} // namespace brimble
