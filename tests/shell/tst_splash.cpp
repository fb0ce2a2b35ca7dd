/*
 * Runs BrimbleSplashPage against scripted pack checks and fake services, and judges it by what the
 * fakes recorded: navigation events, audio calls and debug log lines. The fakes go into
 * PlatformServices before each test, ahead of the splash it creates. A started splash runs its
 * check, shows the reported progress and message, and replaces itself with the home page once
 * check and minimum time allow. Tests that pin exact instants step a ManualClock; the others use
 * short real durations and wait. The last test covers the repeated fullscreen calls, apart from
 * the splash.
 */
#include "Fakes.h"
#include "TestSupport.h"
#include "base/Async.h"
#include "base/DebugLog.h"
#include "platform/PlatformServices.h"
#include "shell/BrimbleSplashPage.h"
#include "shell/Fullscreen.h"

#include <QTest>
#include <QTimer>

using namespace brimble;
using namespace std::chrono_literals;

namespace {
// The check passes this text along with progress 1.0, and the splash must show it unchanged.
const QString kReady = QStringLiteral("အသင့်ဖြစ်ပါပြီ။ ပျော်ပျော်ပါးပါး လေ့လာကြမယ်နော်!");

// A pack check that reports the given steps, waits, then succeeds or fails.
EnsurePackFunction scriptedCheck(std::chrono::milliseconds duration, bool succeed, QStringList *calls)
{
    // The captures live in the function object, not in the coroutine's frame, and `succeed` is
    // read after the wait, so the object must stay alive until the check ends. The list behind
    // `calls` must outlive it too; the tests declare it before the splash.
    return [=](QString packId, AssetPackProgress onProgress) -> QCoro::Task<QString> {
        // Noted before the first wait, so a test can look at it right after start().
        calls->append(packId);
        onProgress(packId, 0.5, QStringLiteral("downloading"));
        co_await delay(duration);
        if (!succeed)
            throw std::runtime_error("connection refused");
        onProgress(packId, 1.0, kReady);
        // The home page is expected to get the folder two levels above this file:
        // /data/brimble_content.
        co_return QStringLiteral("/data/brimble_content/shared_assets/index.html");
    };
}

// A pack check whose content server never answers within the test: no progress at all
// until `answerAfter`, then it succeeds.
EnsurePackFunction silentCheck(std::chrono::milliseconds answerAfter)
{
    // Unlike scriptedCheck, it says nothing before its wait; that silence is what lets the splash
    // stop waiting at its minimum.
    return [=](QString, AssetPackProgress onProgress) -> QCoro::Task<QString> {
        co_await delay(answerAfter);
        onProgress(QStringLiteral("shared_assets"), 1.0, kReady);
        co_return QStringLiteral("/data/brimble_content/shared_assets/index.html");
    };
}
} // namespace

class TestSplash : public QObject {
    Q_OBJECT
    test::FakeAudioFactory audio;
    // Shared with PlatformServices, so a test can still read the events after its splash is gone.
    std::shared_ptr<test::FakeNavigator> navigator;
    QStringList logLines;

private slots:
    void init()
    {
        // Reset first, then fresh fakes: nothing carries over from the previous test, and the
        // audio log starts again at player0, the name the expectations use.
        PlatformServices::instance().reset();
        audio = {};
        audio.install();
        navigator = std::make_shared<test::FakeNavigator>();
        PlatformServices::instance().set<Navigator>(navigator);
        logLines.clear();
        setDebugLogSink([this](const QString &line) { logLines << line; });
    }
    // The sink captures the fixture and must not stay installed beyond the test. QTest calls this
    // after a failed test as well.
    void cleanup() { setDebugLogSink(nullptr); }

    void currentPackFadesAfterTheMinimumTime()
    {
        // The steps below are worked out from this value: 100 + 10 + 1889 = 1999 ms, one short of
        // it.
        QCOMPARE(BrimbleSplashPage::kMinimumDuration, 2000ms);
        test::ManualClock clock;
        QStringList calls;
        BrimbleSplashPage splash(scriptedCheck(10ms, true, &calls), BrimbleSplashPage::kMinimumDuration);
        QCOMPARE(splash.statusMessage(), BrimbleSplashPage::kPreparingMessage);
        // The minimum counts from the splash's creation, not from its start.
        clock.advance(100ms);
        splash.start();
        QCOMPARE(calls, QStringList{QStringLiteral("shared_assets")});
        clock.advance(10ms);
        // The check is done at 110 ms, so from here on only the minimum holds the splash.
        QCOMPARE(splash.progress(), 1.0);
        QCOMPARE(splash.statusMessage(), kReady);
        clock.advance(1889ms);
        QCOMPARE(navigator->events, QStringList()); // 1999 ms after creation
        clock.advance(1ms);
        QCOMPARE(navigator->events, QStringList{QStringLiteral("replace HomePage.qml")});
        const PageRoute &home = navigator->stack.back().route;
        QCOMPARE(home.properties.value(QStringLiteral("contentRootPath")).toString(),
                 QStringLiteral("/data/brimble_content"));
        QCOMPARE(home.forwardDuration, 550ms);
        QCOMPARE(home.reverseDuration, 300ms);
        // The music looped from the start and is stopped on leaving.
        QVERIFY(test::waitUntil([&] { return audio.log->contains(QStringLiteral("player0 stop")); }));
        // Only the first two entries are compared, in order: looping is set before the music
        // plays. The stop comes later in the log.
        QCOMPARE(audio.log->mid(0, 2), (QStringList{QStringLiteral("player0 setReleaseMode loop"),
                                                    QStringLiteral("player0 playAsset main.mp3 1")}));
    }

    void slowPackFadesRightAfterItIsReady()
    {
        test::ManualClock clock;
        QStringList calls;
        BrimbleSplashPage splash(scriptedCheck(2500ms, true, &calls), BrimbleSplashPage::kMinimumDuration);
        splash.start();
        QCOMPARE(splash.progress(), 0.5);
        QCOMPARE(splash.statusMessage(), QStringLiteral("downloading"));
        // The 2000 ms minimum passes during this step without opening home. The check has already
        // reported 0.5, so it counts as slow rather than silent and is waited for.
        clock.advance(2499ms);
        QCOMPARE(navigator->events, QStringList());
        QCOMPARE(splash.progress(), 0.5);
        // Ready: the fade starts at once, without a second wait for the minimum.
        clock.advance(1ms);
        QCOMPARE(splash.progress(), 1.0);
        QCOMPARE(navigator->events, QStringList{QStringLiteral("replace HomePage.qml")});
    }

    // A server that never answers does not hold the splash past its minimum: home opens
    // with the shared pack on this machine (if any), once, and the late answer changes
    // nothing.
    void silentServerDoesNotHoldTheSplash_data()
    {
        // An empty optional stands for no shared pack on the machine; home must then open without
        // a root.
        QTest::addColumn<std::optional<QString>>("installedRoot");
        QTest::addColumn<QString>("message");
        QTest::newRow("shared pack installed")
            << std::optional<QString>(QStringLiteral("/data/brimble_content"))
            << BrimbleSplashPage::kPreparingMessage;
        QTest::newRow("fresh account") << std::optional<QString>() << BrimbleSplashPage::kOfflineMessage;
    }

    void silentServerDoesNotHoldTheSplash()
    {
        QFETCH(std::optional<QString>, installedRoot);
        QFETCH(QString, message);
        test::ManualClock clock;
        // The third argument supplies the installed root that home falls back on when the check
        // has not answered in time.
        BrimbleSplashPage splash(silentCheck(20s), BrimbleSplashPage::kMinimumDuration,
                                 [installedRoot] { return installedRoot; });
        splash.start();
        clock.advance(1999ms);
        QCOMPARE(navigator->events, QStringList());
        clock.advance(1ms);
        QCOMPARE(navigator->events, QStringList{QStringLiteral("replace HomePage.qml")});
        const QVariant root =
            navigator->stack.back().route.properties.value(QStringLiteral("contentRootPath"));
        // QVariantMap::value() gives an invalid QVariant for a missing key, so this tells no root
        // from an empty one.
        QCOMPARE(root.isValid(), installedRoot.has_value());
        if (installedRoot)
            QCOMPARE(root.toString(), *installedRoot);
        QCOMPARE(splash.statusMessage(), message);
        QCOMPARE(logLines.size(), 1);
        QVERIFY2(logLines.first().startsWith(
                     QStringLiteral("Splash asset check failed: no answer from the content "
                                    "server within 2000 ms")),
                 qPrintable(logLines.first()));
        // Takes the clock to 22 s, past the answer at 20 s. Its progress and message must neither
        // open home again nor replace the message shown.
        clock.advance(20s);
        QCOMPARE(navigator->events, QStringList{QStringLiteral("replace HomePage.qml")});
        QCOMPARE(splash.statusMessage(), message);
    }

    void failedCheckShowsTheOfflineMessageAndOpensHomeWithoutRoot()
    {
        QStringList calls;
        // No ManualClock here: the 10 ms check and the 200 ms minimum run in real time.
        BrimbleSplashPage splash(scriptedCheck(10ms, false, &calls), 200ms);
        splash.start();
        QVERIFY(test::waitUntil([&] { return !navigator->events.isEmpty(); }));
        QCOMPARE(splash.statusMessage(), BrimbleSplashPage::kOfflineMessage);
        QCOMPARE(splash.progress(), 0.5); // keeps its last value
        QCOMPARE(logLines, QStringList{QStringLiteral("Splash asset check failed: connection refused")});
        QVERIFY(!navigator->stack.back().route.properties.value(QStringLiteral("contentRootPath")).isValid());
    }

    void musicFailuresAreLoggedAndTheSplashGoesOn_data()
    {
        QTest::addColumn<bool>("missingService");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("platform error")
            << false
            << QStringList{
                   QStringLiteral("Splash music could not start: PlatformException(AudioPlayerError, "
                                  "playAsset failed)"),
                   QStringLiteral("Splash music could not stop cleanly: PlatformException(AudioPlayerError, "
                                  "stop failed)")};
        QTest::newRow("no audio service")
            << true
            << QStringList{
                   QStringLiteral("Splash music is unavailable: MissingPluginException(No audio service)"),
                   QStringLiteral("Splash music stop is unavailable: MissingPluginException(No audio "
                                  "service)")};
    }
    void musicFailuresAreLoggedAndTheSplashGoesOn()
    {
        QFETCH(bool, missingService);
        QFETCH(QStringList, expected);
        QStringList calls;
        BrimbleSplashPage splash(scriptedCheck(10ms, true, &calls), 100ms);
        // The player exists as soon as the splash is constructed, so its failures can be arranged
        // before start() plays anything.
        test::FakeAudioPlayer *player = audio.players.at(0);
        player->missingService = missingService;
        player->failNext = QStringList{QStringLiteral("playAsset"), QStringLiteral("stop")};
        splash.start();
        QVERIFY(test::waitUntil([&] { return !navigator->events.isEmpty(); }));
        // A separate wait, since the failed stop may be logged only after home has opened. The
        // start failure is expected first.
        QVERIFY(test::waitUntil([&] { return logLines.size() == 2; }));
        QCOMPARE(logLines, expected);
    }

    void removedSplashNeitherNavigatesNorStopsButDisposes()
    {
        test::ManualClock clock;
        QStringList calls;
        // Held by pointer so that it can be destroyed midway, with 200 ms of its minimum left.
        auto splash = std::make_unique<BrimbleSplashPage>(scriptedCheck(50ms, true, &calls), 300ms);
        splash->start();
        clock.advance(100ms); // the check is done, the minimum still runs
        QCOMPARE(splash->progress(), 1.0);
        splash.reset();
        // Disposal may finish after the destructor returns, hence the wait.
        QVERIFY(test::waitUntil([&] { return audio.log->contains(QStringLiteral("player0 dispose")); }));
        clock.advance(1000ms);
        // With no timer left, the empty event list below means that the splash stayed quiet, not
        // that its time had yet to come.
        QCOMPARE(clock.pending(), 0); // the minimum has run out
        QCOMPARE(navigator->events, QStringList());
        QVERIFY(!audio.log->contains(QStringLiteral("player0 stop")));
    }

    void restoreFullscreenSoonEntersFullScreenFourTimes()
    {
        test::ManualClock clock;
        auto ui = std::make_shared<test::FakeSystemUi>();
        PlatformServices::instance().set<SystemUi>(ui);
        // One call enters full screen at once and again after 80, 300 and 800 ms.
        _restoreFullscreenSoon();
        QCOMPARE(ui->immersiveCalls, 1);
        clock.advance(50ms);
        QCOMPARE(ui->immersiveCalls, 1);
        _restoreFullscreenSoon(); // twice within 100 ms: eight calls in all
        QCOMPARE(ui->immersiveCalls, 2);
        // Each call's repeats come 80, 300 and 800 ms after it (the second call was at 50 ms).
        const std::pair<std::chrono::milliseconds, int> expected[] = {{79ms, 2},  {80ms, 3},  {130ms, 4},
                                                                      {299ms, 4}, {300ms, 5}, {350ms, 6},
                                                                      {800ms, 7}, {850ms, 8}, {60s, 8}};
        for (const auto &[at, calls] : expected) {
            // The table holds times since the clock's start, so each step advances by the
            // difference, 29 ms for the first (50 to 79). The rows must stay in ascending order.
            clock.advance(at - clock.now());
            QVERIFY2(ui->immersiveCalls == calls,
                     qPrintable(QStringLiteral("%1 calls at %2 ms").arg(ui->immersiveCalls).arg(at.count())));
        }
        // Each of the eight entries also sets the overlay once.
        QCOMPARE(ui->calls.count(QStringLiteral("overlay")), 8);
    }
};

// No window is opened here, so a core application is enough; it still supplies the event loop that
// the waits need.
QTEST_GUILESS_MAIN(TestSplash)
#include "tst_splash.moc"
