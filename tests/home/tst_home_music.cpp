#include "Fakes.h"
#include "TestSupport.h"
#include "home/BrimbleHomePage.h"
#include "platform/PlatformServices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace brimble;
using namespace std::chrono_literals;

class TestHomeMusic : public QObject {
    Q_OBJECT
    test::FakeAudioFactory audio;
    std::shared_ptr<test::FakeSystemUi> systemUi;
    QTemporaryDir content;
    // The pauses between greetings run on this clock.
    std::unique_ptr<test::ManualClock> clock;

    std::unique_ptr<BrimbleHomePage> makeHome(bool withRoot = true)
    {
        const BrimbleHomePage::Timings timings{};
        auto neverCalled = [](QString, AssetPackProgress) -> QCoro::Task<QString> { co_return QString(); };
        auto home = std::make_unique<BrimbleHomePage>(
            withRoot ? std::optional<QString>(content.path()) : std::nullopt, neverCalled, nullptr, timings);
        home->start();
        return home;
    }
    test::FakeAudioPlayer *hello() { return audio.players.at(0); }
    QStringList helloPlays() const { return audio.log->filter(QStringLiteral("player0 playAsset")); }
    QString track() const { return content.path() + QStringLiteral("/shared_assets/bgmusic.mp3"); }

private slots:
    void initTestCase()
    {
        QDir().mkpath(content.path() + QStringLiteral("/shared_assets"));
        QFile file(track());
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    void init()
    {
        PlatformServices::instance().reset();
        audio = {};
        audio.install();
        systemUi = std::make_shared<test::FakeSystemUi>();
        PlatformServices::instance().set<SystemUi>(systemUi);
        PlatformServices::instance().set<Navigator>(std::make_shared<test::FakeNavigator>());
        clock = std::make_unique<test::ManualClock>();
    }
    void cleanup() { clock.reset(); }

    void startsGreetingThenTrack()
    {
        auto home = makeHome();
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
        QCOMPARE(*audio.log, (QStringList{
                                 QStringLiteral("player0 setAudioContext"),
                                 QStringLiteral("player1 setAudioContext"),
                                 QStringLiteral("player0 setReleaseMode stop"),
                                 QStringLiteral("player0 setVolume 1"),
                                 QStringLiteral("player1 setReleaseMode loop"),
                                 QStringLiteral("player1 setVolume 0.5"),
                                 QStringLiteral("player0 playAsset hello_eng.mp3 1"),
                                 QStringLiteral("player1 playFile ") + track() + QStringLiteral(" 0.5"),
                             }));
    }

    void withoutContentRootOnlyTheGreetingPlays()
    {
        auto home = makeHome(false);
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
        QVERIFY(audio.log->filter(QStringLiteral("playFile")).isEmpty());
        QCOMPARE(helloPlays().size(), 1);
    }

    void greetingsAlternateWithAPauseAfterEach()
    {
        QCOMPARE(BrimbleHomePage::Timings{}.greetingPause, 5000ms);
        auto home = makeHome();
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
        clock->advance(20000ms);
        QCOMPARE(helloPlays().size(), 1); // the pause runs from the end of the greeting
        hello()->finishSound();
        clock->advance(4999ms);
        QCOMPARE(helloPlays().size(), 1);
        clock->advance(1ms);
        QTRY_COMPARE(helloPlays().size(), 2);
        hello()->finishSound();
        clock->advance(5000ms);
        QTRY_COMPARE(helloPlays().size(), 3);
        QCOMPARE(helloPlays(), (QStringList{QStringLiteral("player0 playAsset hello_eng.mp3 1"),
                                            QStringLiteral("player0 playAsset hello_mm.mp3 1"),
                                            QStringLiteral("player0 playAsset hello_eng.mp3 1")}));
    }

    void aPendingReplayFromAnOlderStartNeverPlays()
    {
        auto home = makeHome();
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
        hello()->finishSound(); // a replay is now pending
        test::run(home->_pauseBackgroundMusic());
        clock->advance(10000ms);
        QCOMPARE(clock->pending(), 0); // the replay came due
        QCOMPARE(helloPlays().size(), 1);
        // A fresh start begins with English; the old replay still never plays.
        hello()->finishSound();
        test::run(home->_playBackgroundMusic());
        clock->advance(10000ms);
        QCOMPARE(helloPlays(), (QStringList{QStringLiteral("player0 playAsset hello_eng.mp3 1"),
                                            QStringLiteral("player0 playAsset hello_eng.mp3 1")}));
    }

    void mutingKeepsEverythingRunningAtZero()
    {
        auto home = makeHome();
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
        audio.log->clear();
        test::run(home->_toggleMusic());
        QVERIFY(home->muted());
        QCOMPARE(*audio.log,
                 (QStringList{QStringLiteral("player0 setVolume 0"), QStringLiteral("player1 setVolume 0")}));
        hello()->finishSound();
        clock->advance(5000ms);
        QVERIFY(test::waitUntil([&] { return !helloPlays().isEmpty(); }));
        QCOMPARE(helloPlays(), QStringList{QStringLiteral("player0 playAsset hello_mm.mp3 0")});
        audio.log->clear();
        test::run(home->_toggleMusic());
        QCOMPARE(*audio.log, (QStringList{QStringLiteral("player0 setVolume 1"),
                                          QStringLiteral("player1 setVolume 0.5")}));
    }

    void mutedStaysSilentUntilUnmuted()
    {
        auto home = makeHome();
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
        test::run(home->_toggleMusic());
        test::run(home->_pauseBackgroundMusic());
        test::run(home->_playBackgroundMusic()); // back from a section while muted: nothing
        QVERIFY(!home->musicStarted());
        audio.log->clear();
        test::run(home->_toggleMusic()); // unmuting starts afresh with English
        QVERIFY(home->musicStarted());
        QCOMPARE(helloPlays(), QStringList{QStringLiteral("player0 playAsset hello_eng.mp3 1")});
    }

    void leavingTheForegroundReleasesAndReturningStartsAfresh()
    {
        auto home = makeHome();
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
        hello()->finishSound();
        audio.log->clear();
        systemUi->changeState(AppLifecycleState::Hidden);
        QVERIFY(test::waitUntil([&] { return !home->musicStarted() && audio.log->size() == 4; }));
        QCOMPARE(*audio.log,
                 (QStringList{QStringLiteral("player0 stop"), QStringLiteral("player1 stop"),
                              QStringLiteral("player0 release"), QStringLiteral("player1 release")}));
        clock->advance(10000ms);
        QCOMPARE(clock->pending(), 0);
        QVERIFY(helloPlays().isEmpty()); // the pending replay is stale
        systemUi->changeState(AppLifecycleState::Resumed);
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
        QCOMPARE(helloPlays(), QStringList{QStringLiteral("player0 playAsset hello_eng.mp3 1")});
    }

    void aFailedStartIsRetriedByTheNextTrigger()
    {
        auto home =
            std::make_unique<BrimbleHomePage>(std::nullopt, nullptr, nullptr, BrimbleHomePage::Timings{});
        hello()->failNext << QStringLiteral("playAsset");
        home->start();
        QTRY_VERIFY(hello()->failNext.isEmpty()); // the greeting was asked for and failed
        test::flushEvents();
        QVERIFY(!home->musicStarted());
        systemUi->changeState(AppLifecycleState::Inactive);
        systemUi->changeState(AppLifecycleState::Resumed);
        QVERIFY(test::waitUntil([&] { return home->musicStarted(); }));
    }
};

QTEST_GUILESS_MAIN(TestHomeMusic)
#include "tst_home_music.moc"
