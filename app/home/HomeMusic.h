#pragma once

#include "platform/AudioPlayer.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace brimble {

// The home screen's music: the background track (looping, half volume) and the spoken
// greeting that alternates between English and Burmese with a pause after each.
//
//   Stopped        nothing started yet, or the last start failed
//   Starting       a start is under way (settings, greeting, track)
//   Playing        track and greeting cycle running (silent at volume 0 while muted)
//   PausedForPage  both players paused while a section's page is open
//   Released       both players stopped and released (the app left the foreground,
//                  or the user is leaving the app)
//
// start() goes from any state but Starting and Playing to Starting, then Playing; a
// failure on the way returns to Stopped. pauseForPage() goes from Starting or Playing
// to PausedForPage; stopAndRelease() goes from any state to Released. Muting is not a
// state: it changes the volumes only, and a start while muted does nothing. Every
// start, pause and release begins a new generation: a start or a greeting replay of an
// older generation gives up at its next step.
class HomeMusic : public QObject {
    Q_OBJECT
public:
    enum class State { Stopped, Starting, Playing, PausedForPage, Released };
    Q_ENUM(State)

    static constexpr std::chrono::milliseconds kGreetingPause{5000};
    static constexpr double kGreetingVolume = 1.0;
    static constexpr double kTrackVolume = 0.5;
    static const QString kGreetings[2];

    explicit HomeMusic(std::chrono::milliseconds greetingPause = kGreetingPause, QObject *parent = nullptr);
    ~HomeMusic() override;

    State state() const { return _state; }
    bool muted() const { return _muted; }
    bool pageOpen() const { return _pageOpen; }
    // Which greeting plays next: 0 English, 1 Burmese.
    int helloIndex() const { return _helloIndex; }

    // The background track on disk; none (or a missing file) plays the greeting alone.
    void setTrackFile(std::optional<QString> path) { _trackFile = std::move(path); }

    // Starts afresh (English greeting first, the track from its start) unless the app
    // is in the background, the music is muted, or it is already starting or playing.
    QCoro::Task<> start();
    // A section's page is about to open: pauses both players, then keeps the music
    // silent until pageClosed().
    QCoro::Task<> pauseForPage();
    // The section's page is gone: starts afresh unless muted.
    QCoro::Task<> pageClosed();
    // Flips the mute state. Muting sets both volumes to 0 and lets everything run on;
    // unmuting restores the volumes, or starts afresh when nothing is running.
    QCoro::Task<> toggleMuted();
    QCoro::Task<> stopAndRelease();
    // The app came to the foreground (a fresh start unless muted or a page is open) or
    // left it (stop and release).
    void setAppActive(bool active);

signals:
    void stateChanged(HomeMusic::State state);
    void mutedChanged(bool muted);

private:
    QCoro::Task<> _playHelloMusicIfCurrent(int generation);
    QCoro::Task<> _replayHelloMusicAfterDelay(int generation);
    QCoro::Task<> startSteps(int generation);
    // Ends the current generation: pending replays and an unfinished start give up.
    void newGeneration();
    bool current(int generation) const { return generation == _generation; }
    void setState(State state);
    void cancelHelloListener();

    std::chrono::milliseconds _greetingPause;
    std::unique_ptr<AudioPlayer> _helloPlayer;
    std::unique_ptr<AudioPlayer> _backgroundPlayer;
    std::optional<QMetaObject::Connection> _helloCompleteListener;
    std::optional<QString> _trackFile;
    State _state = State::Stopped;
    int _generation = 0;
    int _helloIndex = 0;
    bool _appActive = true;
    bool _pageOpen = false;
    bool _muted = false;
};

} // namespace brimble
