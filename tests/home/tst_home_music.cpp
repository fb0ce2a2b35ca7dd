/*
 * Checks the states of HomeMusic and, in the last test, how BrimbleHomePage drives it. The factory
 * installed before each test names the players by order of creation and has them write to one log,
 * so tests can compare exact sequences of calls: player0 speaks the greetings and player1 loops
 * the background track. Signal spies record the path through the states, and a manual clock brings
 * on the pauses between greetings. Where an event has to arrive in the middle of a start, a
 * wrapper around the fake holds the greeting back.
 */
#include "Fakes.h"
#include "TestSupport.h"
#include "base/Async.h"
#include "home/BrimbleHomePage.h"
#include "home/HomeMusic.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace brimble;
using namespace std::chrono_literals;
using State = HomeMusic::State;

namespace {
// A fake player whose plays, once asked for, can be held before they have started, so
// that other events can come while the music is starting.
class HeldPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    // Takes over the fake. Its completed signal is passed on, because the music listens to this
    // wrapper and would otherwise not learn that a greeting had ended.
    explicit HeldPlayer(std::unique_ptr<test::FakeAudioPlayer> inner) : fake(std::move(inner))
    {
        connect(fake.get(), &AudioPlayer::completed, this, &AudioPlayer::completed);
    }
    QCoro::Task<> setAudioContext() override { return fake->setAudioContext(); }
    QCoro::Task<> setReleaseMode(ReleaseMode mode) override { return fake->setReleaseMode(mode); }
    QCoro::Task<> setVolume(double volume) override { return fake->setVolume(volume); }
    QCoro::Task<> playAsset(QString fileName, double volume) override
    {
        // The fake logs the request before the hold begins, so a held greeting already shows in
        // the log as asked for.
        co_await fake->playAsset(std::move(fileName), volume);
        // Read only now, so the flag must be set before the play is asked for. The signal is not
        // remembered either: one emitted before this wait began would be missed.
        if (holdPlays)
            co_await qCoro(this, &HeldPlayer::started);
    }
    // Not held: the greeting is asked for first, so holding that is enough to stop a start
    // halfway.
    QCoro::Task<> playFile(QString path, double volume) override
    {
        return fake->playFile(std::move(path), volume);
    }
    QCoro::Task<> pause() override { return fake->pause(); }
    QCoro::Task<> stop() override { return fake->stop(); }
    QCoro::Task<> release() override { return fake->release(); }
    QCoro::Task<> dispose() override { return fake->dispose(); }

    std::unique_ptr<test::FakeAudioPlayer> fake;
    bool holdPlays = false;

signals:
    void started();
};

// Takes the new state from the first argument of each recorded stateChanged, which gives the path
// in order, repeats included.
QList<State> statesOf(const QSignalSpy &spy)
{
    QList<State> states;
    for (const auto &arguments : spy)
        states << arguments.at(0).value<State>();
    return states;
}
} // namespace

class TestHomeMusic : public QObject {
    Q_OBJECT
    std::shared_ptr<QStringList> log;
    // The code that calls the factory owns the players; these pointers only watch them and turn
    // null when a player is destroyed.
    std::vector<QPointer<HeldPlayer>> players;
    std::shared_ptr<test::FakeSystemUi> systemUi;
    // One directory for the whole class: the track is written once in initTestCase and only read
    // afterwards.
    QTemporaryDir content;
    // The pauses between greetings run on this clock.
    std::unique_ptr<test::ManualClock> clock;

    // Music with the default timings and the background track on disk (or none).
    std::unique_ptr<HomeMusic> makeMusic(bool withTrack = true)
    {
        // The players have to exist as soon as the constructor returns, since tests reach for
        // player 0 to hold it or make it fail before they call start.
        auto music = std::make_unique<HomeMusic>();
        if (withTrack)
            music->setTrackFile(track());
        return music;
    }
    test::FakeAudioPlayer *hello() { return players.at(0)->fake.get(); }
    // Requests to play a greeting, with file name and volume, whether or not the sound went on to
    // start.
    QStringList helloPlays() const { return log->filter(QStringLiteral("player0 playAsset")); }
    QString track() const { return content.path() + QStringLiteral("/shared_assets/bgmusic.mp3"); }

private slots:
    void initTestCase()
    {
        QDir().mkpath(content.path() + QStringLiteral("/shared_assets"));
        QFile file(track());
        // Opening for writing creates the file. It stays empty: the tests need it to exist, not to
        // sound.
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    void init()
    {
        PlatformServices::instance().reset();
        log = std::make_shared<QStringList>();
        // Cleared so that numbering begins at 0 again; the log entries expected below depend on
        // these names.
        players.clear();
        PlatformServices::instance().setAudioPlayerFactory([this]() -> std::unique_ptr<AudioPlayer> {
            // The number is taken before the player joins the list, so the first one made is
            // player0 and the second player1.
            auto fake =
                std::make_unique<test::FakeAudioPlayer>(QStringLiteral("player%1").arg(players.size()), log);
            auto player = std::make_unique<HeldPlayer>(std::move(fake));
            players.emplace_back(player.get());
            return player;
        });
        systemUi = std::make_shared<test::FakeSystemUi>();
        PlatformServices::instance().set<SystemUi>(systemUi);
        PlatformServices::instance().set<Navigator>(std::make_shared<test::FakeNavigator>());
        clock = std::make_unique<test::ManualClock>();
    }
    void cleanup() { clock.reset(); }

    void startsGreetingThenTrack()
    {
        auto music = makeMusic();
        // The spy is attached before the start, as it records only what is emitted from then on.
        QSignalSpy states(music.get(), &HomeMusic::stateChanged);
        test::run(music->start());
        QCOMPARE(statesOf(states), (QList<State>{State::Starting, State::Playing}));
        // The order matters as well as the content: both audio contexts are set before anything
        // else, and the greeting is asked for before the track. The greeting plays once at full
        // volume, the track loops at half.
        QCOMPARE(*log, (QStringList{
                           QStringLiteral("player0 setAudioContext"),
                           QStringLiteral("player1 setAudioContext"),
                           QStringLiteral("player0 setReleaseMode stop"),
                           QStringLiteral("player0 setVolume 1"),
                           QStringLiteral("player1 setReleaseMode loop"),
                           QStringLiteral("player1 setVolume 0.5"),
                           QStringLiteral("player0 playAsset hello_eng.mp3 1"),
                           QStringLiteral("player1 playFile ") + track() + QStringLiteral(" 0.5"),
                       }));
        test::run(music->start()); // already playing: nothing
        QCOMPARE(states.size(), 2);
    }

    void withoutTrackOnlyTheGreetingPlays()
    {
        auto music = makeMusic(false);
        // A missing track must not stop the start: it still ends in Playing, with the greeting
        // alone.
        test::run(music->start());
        QCOMPARE(music->state(), State::Playing);
        QVERIFY(log->filter(QStringLiteral("playFile")).isEmpty());
        QCOMPARE(helloPlays().size(), 1);
    }

    void greetingsAlternateWithAPauseAfterEach()
    {
        // Guards the default that the advances below are built on: 4999 ms must stay silent and
        // one more millisecond must bring the next greeting.
        QCOMPARE(BrimbleHomePage::Timings{}.greetingPause, 5000ms);
        auto music = makeMusic();
        test::run(music->start());
        clock->advance(20000ms);
        QCOMPARE(helloPlays().size(), 1); // the pause runs from the end of the greeting
        hello()->finishSound();
        // The index moves on as soon as a greeting ends, although the next one is heard only after
        // the pause.
        QCOMPARE(music->helloIndex(), 1);
        clock->advance(4999ms);
        QCOMPARE(helloPlays().size(), 1);
        clock->advance(1ms);
        // The clock only makes the pause expire; the play itself may need a turn of the event
        // loop, hence the retrying comparison.
        QTRY_COMPARE(helloPlays().size(), 2);
        hello()->finishSound();
        clock->advance(5000ms);
        QTRY_COMPARE(helloPlays().size(), 3);
        // English, then Burmese, then English again, so the index goes 0, 1, 0 and does not run
        // past the two files.
        QCOMPARE(helloPlays(), (QStringList{QStringLiteral("player0 playAsset hello_eng.mp3 1"),
                                            QStringLiteral("player0 playAsset hello_mm.mp3 1"),
                                            QStringLiteral("player0 playAsset hello_eng.mp3 1")}));
    }

    void aPageOpenPausesAndItsCloseStartsAfresh()
    {
        auto music = makeMusic();
        test::run(music->start());
        hello()->finishSound(); // a replay of this start is now pending
        QSignalSpy states(music.get(), &HomeMusic::stateChanged);
        log->clear();
        test::run(music->pauseForPage());
        QVERIFY(music->pageOpen());
        // Both players are paused and neither is stopped or released while the page opens.
        QCOMPARE(*log, (QStringList{QStringLiteral("player0 pause"), QStringLiteral("player1 pause")}));
        clock->advance(10000ms);
        // An empty clock proves that the old replay's timer really expired; otherwise the silence
        // could just mean that it was still waiting.
        QCOMPARE(clock->pending(), 0); // the replay came due and did not play
        QVERIFY(helloPlays().isEmpty());
        // The app leaving and coming back while the page is open keeps it silent.
        music->setAppActive(false);
        music->setAppActive(true);
        test::flushEvents();
        QVERIFY(helloPlays().isEmpty());

        test::run(music->pageClosed());
        QVERIFY(!music->pageOpen());
        // The close passes through Released before Starting: the paused sound is given up, not
        // resumed. Coming back to the foreground with the page open added no state in between.
        QCOMPARE(statesOf(states),
                 (QList<State>{State::PausedForPage, State::Released, State::Starting, State::Playing}));
        // Twice the greeting pause, enough for a leftover replay to show itself.
        clock->advance(10000ms);
        // Afresh with English; the old replay never plays.
        QCOMPARE(helloPlays(), QStringList{QStringLiteral("player0 playAsset hello_eng.mp3 1")});
    }

    void mutingKeepsEverythingRunningAtZero()
    {
        auto music = makeMusic();
        test::run(music->start());
        QSignalSpy states(music.get(), &HomeMusic::stateChanged);
        QSignalSpy muted(music.get(), &HomeMusic::mutedChanged);
        log->clear();
        test::run(music->toggleMuted());
        QCOMPARE(muted.size(), 1);
        QCOMPARE(muted.at(0).at(0).toBool(), true);
        // Muting only sets both volumes to 0; nothing is paused or stopped.
        QCOMPARE(*log,
                 (QStringList{QStringLiteral("player0 setVolume 0"), QStringLiteral("player1 setVolume 0")}));
        hello()->finishSound();
        clock->advance(5000ms);
        QVERIFY(test::waitUntil([&] { return !helloPlays().isEmpty(); }));
        // The cycle went on while muted: the second greeting came at its usual time, but with
        // volume 0.
        QCOMPARE(helloPlays(), QStringList{QStringLiteral("player0 playAsset hello_mm.mp3 0")});
        log->clear();
        test::run(music->toggleMuted()); // volumes back, no restart
        QCOMPARE(*log, (QStringList{QStringLiteral("player0 setVolume 1"),
                                    QStringLiteral("player1 setVolume 0.5")}));
        QCOMPARE(muted.size(), 2);
        // Covers both toggles, since the spy was attached before the first: neither changed the
        // state.
        QVERIFY(states.isEmpty());
    }

    void mutedStaysSilentUntilUnmuted()
    {
        auto music = makeMusic();
        test::run(music->start());
        test::run(music->toggleMuted());
        test::run(music->pauseForPage());
        test::run(music->pageClosed()); // back from a section while muted: nothing
        // The page is closed, yet the state stays where the opening left it, because starting is
        // put off until the sound is wanted again.
        QCOMPARE(music->state(), State::PausedForPage);
        QSignalSpy states(music.get(), &HomeMusic::stateChanged);
        log->clear();
        test::run(music->toggleMuted()); // unmuting starts afresh with English
        QCOMPARE(statesOf(states), (QList<State>{State::Starting, State::Playing}));
        QCOMPARE(helloPlays(), QStringList{QStringLiteral("player0 playAsset hello_eng.mp3 1")});
    }

    void leavingTheForegroundReleasesAndReturningStartsAfresh()
    {
        auto music = makeMusic();
        test::run(music->start());
        hello()->finishSound();
        QSignalSpy states(music.get(), &HomeMusic::stateChanged);
        log->clear();
        music->setAppActive(false);
        // setAppActive returns nothing to wait on, so the test waits for the four calls it must
        // cause.
        QVERIFY(test::waitUntil([&] { return log->size() == 4; }));
        // Both players are stopped before either is released.
        QCOMPARE(*log, (QStringList{QStringLiteral("player0 stop"), QStringLiteral("player1 stop"),
                                    QStringLiteral("player0 release"), QStringLiteral("player1 release")}));
        clock->advance(10000ms);
        QCOMPARE(clock->pending(), 0);
        QVERIFY(helloPlays().isEmpty()); // the pending replay is stale
        music->setAppActive(true);
        QVERIFY(test::waitUntil([&] { return music->state() == State::Playing; }));
        // Leaving gives exactly one Released, and coming back goes through a complete start.
        QCOMPARE(statesOf(states), (QList<State>{State::Released, State::Starting, State::Playing}));
        QCOMPARE(helloPlays(), QStringList{QStringLiteral("player0 playAsset hello_eng.mp3 1")});
    }

    // Events that come while the greeting is starting: the start gives up, or takes
    // the new mute state, and nothing plays that should not.
    void eventsDuringAStart_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<State>("state");
        QTest::addColumn<QStringList>("plays"); // what was asked to play
        const QString greeting = QStringLiteral("player0 playAsset hello_eng.mp3 1");
        // The start is overtaken while its greeting is held, so it must give up before it asks for
        // the track. That leaves the greeting as the only request, here and in the next row.
        QTest::newRow("app leaves the foreground")
            << "background" << State::Released << QStringList{greeting};
        QTest::newRow("a page opens") << "page" << State::PausedForPage << QStringList{greeting};
        // Muting does not end the start: it goes on to the track, but with the volume read anew, 0
        // in place of 0.5. The %1 stands for the track's path and is filled in at the comparison.
        QTest::newRow("muted") << "mute" << State::Playing
                               << QStringList{greeting, QStringLiteral("player1 playFile %1 0")};
    }
    void eventsDuringAStart()
    {
        QFETCH(QString, event);
        QFETCH(State, state);
        QFETCH(QStringList, plays);
        auto music = makeMusic();
        // Must be set before the start, or the greeting would go through and leave no gap for the
        // event.
        players.at(0)->holdPlays = true;
        // Spawned and not run to its end, because it cannot finish until started is emitted below.
        // It has already reached Starting when spawn returns.
        spawn(music->start());
        QCOMPARE(music->state(), State::Starting);
        if (event == QLatin1String("background"))
            music->setAppActive(false);
        else if (event == QLatin1String("page"))
            spawn(music->pauseForPage());
        else
            spawn(music->toggleMuted());
        // Lets the held greeting go on after the event, which is when the start has to notice what
        // changed.
        emit players.at(0)->started();
        test::flushEvents();
        QCOMPARE(music->state(), state);
        // The leading space matters: it matches the methods playAsset and playFile, while a bare
        // "play" would match the name player0 in each line.
        QCOMPARE(log->filter(QStringLiteral(" play")), plays.replaceInStrings(QStringLiteral("%1"), track()));
        if (event != QLatin1String("mute")) // the greeting was stopped or paused after it was asked for
            QVERIFY(!log->last().contains(QStringLiteral(" play")));
    }

    void aFailedStartIsRetriedByTheNextTrigger()
    {
        auto music = makeMusic();
        QSignalSpy states(music.get(), &HomeMusic::stateChanged);
        // The failure is set on the greeting's player, so the start breaks at its first sound,
        // after it has announced Starting.
        hello()->failNext << QStringLiteral("playAsset");
        bool failed = false;
        try {
            test::run(music->start());
        } catch (const PlatformException &) {
            failed = true;
        }
        // The error must reach the caller of start and not be swallowed along the way.
        QVERIFY(failed);
        // A failed start ends in Stopped; were it left in Starting, a later trigger could take it
        // for a start still under way.
        QCOMPARE(statesOf(states), (QList<State>{State::Starting, State::Stopped}));
        // Leaving and returning serves as the next trigger. The failure was set for one call only,
        // so this start succeeds.
        music->setAppActive(false);
        music->setAppActive(true);
        QVERIFY(test::waitUntil([&] { return music->state() == State::Playing; }));
    }

    // The screen drives its music from the platform's lifecycle and from its mute button.
    void theHomeScreenFollowsTheLifecycle()
    {
        // The first argument is the content directory, and the page must find
        // shared_assets/bgmusic.mp3 below it by itself. No card is opened here, so the pack
        // function may be null.
        auto home =
            std::make_unique<BrimbleHomePage>(content.path(), nullptr, nullptr, BrimbleHomePage::Timings{});
        QSignalSpy muted(home.get(), &BrimbleHomePage::mutedChanged);
        home->start();
        QVERIFY(test::waitUntil([&] { return home->music().state() == State::Playing; }));
        QVERIFY(log->contains(QStringLiteral("player1 playFile ") + track() + QStringLiteral(" 0.5")));
        // The page has to pass the platform's state on to its music: Hidden releases it and
        // Resumed starts it again.
        systemUi->changeState(AppLifecycleState::Hidden);
        QVERIFY(test::waitUntil([&] { return home->music().state() == State::Released; }));
        // Remembered beforehand, because starting the page may already have asked for full screen;
        // only a further call counts.
        const int immersive = systemUi->immersiveCalls;
        systemUi->changeState(AppLifecycleState::Resumed);
        QVERIFY(test::waitUntil([&] { return home->music().state() == State::Playing; }));
        clock->advance(1000ms); // full screen is restored
        QVERIFY(test::waitUntil([&] { return systemUi->immersiveCalls > immersive; }));
        home->toggleMusic();
        QVERIFY(test::waitUntil([&] { return home->muted(); }));
        // One press gives one signal from the page, without a second one for the same change.
        QCOMPARE(muted.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestHomeMusic)
#include "tst_home_music.moc"
