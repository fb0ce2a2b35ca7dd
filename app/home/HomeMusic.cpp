/*
 * Runs two audio players, one for the greetings and one for the looping track, through coroutines
 * that may overlap. Each start, and each pause or release that touches the players, raises
 * _generation; a coroutine remembers the number it began with and gives up after an await once the
 * number has moved on. _muted, _pageOpen and _appActive decide whether a start may happen at all.
 */
#include "HomeMusic.h"

#include "base/Async.h"
#include "platform/PlatformServices.h"

#include <QFileInfo>
#include <QPointer>

namespace brimble {

const QString HomeMusic::kGreetings[2] = {QStringLiteral("hello_eng.mp3"), QStringLiteral("hello_mm.mp3")};

namespace {
// Both player operations are already under way (tasks start at once); waits for both.
QCoro::Task<> both(QCoro::Task<> first, QCoro::Task<> second)
{
    // If the first operation fails, its exception leaves here and the second is no longer waited
    // for.
    co_await std::move(first);
    co_await std::move(second);
}
} // namespace

HomeMusic::HomeMusic(std::chrono::milliseconds greetingPause, QObject *parent)
    : QObject(parent), _greetingPause(greetingPause),
      _helloPlayer(PlatformServices::instance().createAudioPlayer()),
      _backgroundPlayer(PlatformServices::instance().createAudioPlayer())
{
}

// The listener goes first, so no completion arrives during teardown. The players are moved into
// spawned tasks, because a destructor cannot await their disposal.
HomeMusic::~HomeMusic()
{
    cancelHelloListener();
    if (_helloPlayer)
        spawn(disposePlayer(std::move(_helloPlayer)));
    if (_backgroundPlayer)
        spawn(disposePlayer(std::move(_backgroundPlayer)));
}

void HomeMusic::setState(State state)
{
    if (_state == state)
        return;
    _state = state;
    emit stateChanged(state);
}

void HomeMusic::cancelHelloListener()
{
    if (_helloCompleteListener) {
        disconnect(*_helloCompleteListener);
        _helloCompleteListener.reset();
    }
}

void HomeMusic::newGeneration()
{
    ++_generation;
    cancelHelloListener();
}

QCoro::Task<> HomeMusic::start()
{
    if (!_appActive || _muted || _pageOpen || _state == State::Starting || _state == State::Playing)
        co_return;
    newGeneration();
    const int generation = _generation;
    setState(State::Starting);
    QPointer<HomeMusic> self(this);
    try {
        QCoro::Task<> steps = startSteps(generation);
        co_await std::move(steps);
    } catch (...) {
        // The next trigger (unmute, return from a page, foreground) tries again.
        if (self && current(generation))
            setState(State::Stopped);
        // The state is corrected first, then the caller still learns of the failure.
        throw;
    }
    if (self && current(generation))
        setState(State::Playing);
}

// Sets up both players step by step. After each await the generation is tested before the players
// are touched again, since a pause, a release or the destructor may have run meanwhile; a live
// object also means the raw pointers still hold.
QCoro::Task<> HomeMusic::startSteps(int generation)
{
    QPointer<HomeMusic> self(this);
    AudioPlayer *hello = _helloPlayer.get();
    AudioPlayer *background = _backgroundPlayer.get();
    const auto stillCurrent = [&self, generation] { return self && self->current(generation); };

    co_await both(hello->setAudioContext(), background->setAudioContext());
    if (!stillCurrent())
        co_return;
    _helloIndex = 0;
    _helloCompleteListener = connect(hello, &AudioPlayer::completed, this, [this, generation] {
        // The index goes 0, 1, 0: after the English greeting it is 1, so the Burmese one follows
        // when the pause is over.
        _helloIndex = (_helloIndex + 1) % 2;
        spawn(_replayHelloMusicAfterDelay(generation));
    });

    // Volumes follow the mute state of the moment, so that muting during a start holds.
    co_await hello->setReleaseMode(ReleaseMode::Stop);
    if (!stillCurrent())
        co_return;
    const double greetingVolume = _muted ? 0.0 : kGreetingVolume;
    co_await hello->setVolume(greetingVolume);
    if (!stillCurrent())
        co_return;
    co_await background->setReleaseMode(ReleaseMode::Loop);
    if (!stillCurrent())
        co_return;
    const double trackVolume = _muted ? 0.0 : kTrackVolume;
    co_await background->setVolume(trackVolume);
    if (!stillCurrent())
        co_return;

    co_await _playHelloMusicIfCurrent(generation);
    if (!stillCurrent())
        co_return;

    if (_trackFile && QFileInfo(*_trackFile).isFile()) {
        // A copy, so that setTrackFile() during the await cannot change the path in use.
        const QString track = *_trackFile;
        const double volume = _muted ? 0.0 : kTrackVolume;
        co_await background->playFile(track, volume);
    }
}

QCoro::Task<> HomeMusic::_playHelloMusicIfCurrent(int generation)
{
    if (!current(generation) || !_appActive || _pageOpen)
        co_return;
    const QString greeting = kGreetings[_helloIndex];
    const double volume = _muted ? 0.0 : kGreetingVolume;
    co_await _helloPlayer->playAsset(greeting, volume);
}

QCoro::Task<> HomeMusic::_replayHelloMusicAfterDelay(int generation)
{
    QPointer<HomeMusic> self(this);
    co_await delay(_greetingPause);
    // A greeting that ended during the start still repeats, provided the state has reached Playing
    // by the end of the pause. An outdated generation is refused in the call below.
    if (!self || _state != State::Playing)
        co_return;
    co_await _playHelloMusicIfCurrent(generation);
}

QCoro::Task<> HomeMusic::pauseForPage()
{
    if (_state == State::Starting || _state == State::Playing) {
        QPointer<HomeMusic> self(this);
        // Raised before the players pause, so an unfinished start sends them no further requests.
        newGeneration();
        const int generation = _generation;
        co_await both(_helloPlayer->pause(), _backgroundPlayer->pause());
        if (!self)
            co_return;
        if (current(generation))
            setState(State::PausedForPage);
    }
    // Set even when nothing was playing, or when a release overtook the pause: a return to the
    // foreground must not start music under the page.
    _pageOpen = true;
}

QCoro::Task<> HomeMusic::pageClosed()
{
    // Cleared first, because start() refuses to run while a page is open.
    _pageOpen = false;
    co_await start();
}

QCoro::Task<> HomeMusic::toggleMuted()
{
    // Flipped before any await, so a start under way picks up the new value when it next sets a
    // volume.
    _muted = !_muted;
    emit mutedChanged(_muted);
    if (_muted) {
        co_await both(_helloPlayer->setVolume(0.0), _backgroundPlayer->setVolume(0.0));
    } else if (_state == State::Playing || _state == State::Starting) {
        co_await both(_helloPlayer->setVolume(kGreetingVolume), _backgroundPlayer->setVolume(kTrackVolume));
    } else {
        co_await start();
    }
}

QCoro::Task<> HomeMusic::stopAndRelease()
{
    // Released from here on: a start that comes while the players stop begins anew
    // after them, and one under way gives up.
    newGeneration();
    const int generation = _generation;
    setState(State::Released);
    QPointer<HomeMusic> self(this);
    AudioPlayer *hello = _helloPlayer.get();
    AudioPlayer *background = _backgroundPlayer.get();
    co_await both(hello->stop(), background->stop());
    // A start that came meanwhile has its requests queued behind the stops: leave it be.
    if (!self || !current(generation))
        co_return;
    // Released only after both stops have finished and no newer generation has claimed the
    // players.
    co_await both(hello->release(), background->release());
}

void HomeMusic::setAppActive(bool active)
{
    // Set before start() is called, which would otherwise return at its first test.
    _appActive = active;
    if (active)
        spawn(start());
    else
        spawn(stopAndRelease());
}

} // namespace brimble
