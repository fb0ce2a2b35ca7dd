/*
 * Drives the home page against fake platform services and a manual clock. ScriptedPacks stands in
 * for the pack check, so a test chooses how long the check takes and whether it fails, then
 * advances the clock to chosen moments and reads what the fake navigator recorded in its stack,
 * dialogs and messages. The fakes are rebuilt and installed in the PlatformServices singleton
 * before each test, so a page has to be created inside the test that uses it.
 */
#include "Fakes.h"
#include "TestSupport.h"
#include "asset_pack_manager/AssetPackException.h"
#include "asset_pack_manager/PackDownloadState.h"
#include "base/Async.h"
#include "home/BrimbleHomePage.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"

#include <QTest>

using namespace brimble;
using namespace std::chrono_literals;

namespace {
// The text the download dialog must show once its pack is ready, compared in full by the slow pack
// test.
const QString kReady = QStringLiteral("အသင့်ဖြစ်ပါပြီ။ ပျော်ပျော်ပါးပါး လေ့လာကြမယ်နော်!");

// A pack check that reports one step, waits, then succeeds or throws.
struct ScriptedPacks {
    // The default is far below the 100 ms dialog delay of fastTimings, so a check with this
    // duration ends before a dialog is due.
    std::chrono::milliseconds duration{10};
    std::function<void()> failure; // throws, when set
    // The pack ids asked for, in order and with repeats, so tests can tell a second check from a
    // single one.
    QStringList calls;

    // The function refers back to this object, so the object must outlive the checks it started.
    // It also means that duration and failure are read while a check runs, not when the page is
    // made.
    EnsurePackFunction function()
    {
        return [this](QString packId, AssetPackProgress onProgress) -> QCoro::Task<QString> {
            calls << packId;
            // Reported before the wait, and so before a dialog can exist. The slow pack test
            // relies on this to see whether early progress is kept for the dialog.
            onProgress(packId, 0.4, QStringLiteral("downloading"));
            co_await delay(duration);
            // Runs after the wait, so a failure comes at the time set by duration. The function
            // has to throw; if it returned, the check would succeed.
            if (failure)
                failure();
            co_return QStringLiteral("/content/") + packId + QStringLiteral("/index.html");
        };
    }
};

// Shorter pauses for tests that do not measure them. The error bar's 6000 ms is set here too,
// because the failure test compares it with the duration of the message.
BrimbleHomePage::Timings fastTimings()
{
    BrimbleHomePage::Timings timings;
    timings.dialogDelay = 100ms;
    timings.readyPause = 200ms;
    timings.greetingPause = 100ms;
    timings.errorBar = 6000ms;
    return timings;
}
} // namespace

class TestHome : public QObject {
    Q_OBJECT
    test::FakeAudioFactory audio;
    // Shared with PlatformServices: the page reaches the fakes through the singleton while the
    // test inspects them here.
    std::shared_ptr<test::FakeNavigator> navigator;
    std::shared_ptr<test::FakeSystemUi> systemUi;
    ScriptedPacks packs;
    // Every pause of these tests (the pack checks' included) runs on this clock.
    std::unique_ptr<test::ManualClock> clock;

    static bool playing(BrimbleHomePage &home) { return home.music().state() == HomeMusic::State::Playing; }

    // The page's checks run through the packs member, so a test can script them before or after
    // this call. slowPackShowsTheDialogThenTheReadyPause builds its page itself because it needs
    // the default timings.
    std::unique_ptr<BrimbleHomePage> makeHome()
    {
        auto home = std::make_unique<BrimbleHomePage>(std::nullopt, packs.function(), nullptr, fastTimings());
        return home;
    }

private slots:
    void init()
    {
        // The reset comes before the installs below, which fill the singleton for the coming test.
        PlatformServices::instance().reset();
        audio = {};
        audio.install();
        navigator = std::make_shared<test::FakeNavigator>();
        systemUi = std::make_shared<test::FakeSystemUi>();
        PlatformServices::instance().set<Navigator>(navigator);
        PlatformServices::instance().set<SystemUi>(systemUi);
        // Back to a 10 ms check that succeeds, with an empty call list. The object itself stays in
        // place, which the functions made from it depend on.
        packs = {};
        clock = std::make_unique<test::ManualClock>();
    }
    // The clock goes here, since the assignment in init would otherwise build the new clock while
    // the old one still exists.
    void cleanup() { clock.reset(); }

    void percentages_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("percent");
        // 0.125 is exact in binary, so this is a true half: 12.5 becomes 13. In the next row 0.4
        // becomes 0.
        QTest::newRow("half rounds up") << 0.125 << 13;
        QTest::newRow("tiny") << 0.004 << 0;
        QTest::newRow("verifying") << 0.96 << 96;
        QTest::newRow("unpacking") << 0.98 << 98;
        // Progress outside 0 to 1 is clamped, so 1.4 gives 100 and -0.2 gives 0.
        QTest::newRow("above one") << 1.4 << 100;
        QTest::newRow("below zero") << -0.2 << 0;
    }
    void percentages()
    {
        QFETCH(double, progress);
        QFETCH(int, percent);
        QCOMPARE(PackDownloadStateHolder::percentFor(progress), percent);
    }

    // Every card opens its own section the same way: its pack, then its page.
    void everyCardOpensItsSection_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("pack");
        const QStringList packs{"flashcards", "learning", "poster",  "coloring",
                                "songs",      "stories",  "writing", "quiz_game"};
        for (int row = 0; row < packs.size(); ++row)
            QTest::addRow("%s", qPrintable(packs[row])) << row << packs[row];
        // Valid rows are 0 to 7, so 8 and -1 are the nearest ones outside. The empty pack tells
        // the test to expect that nothing happens.
        QTest::newRow("outside the menu") << 8 << QString();
        QTest::newRow("before the menu") << -1 << QString();
    }
    void everyCardOpensItsSection()
    {
        QFETCH(int, row);
        QFETCH(QString, pack);
        auto home = makeHome();
        QCOMPARE(home->menu()->rowCount(), 8);
        home->openCard(row);
        // Exactly the default duration of a scripted check, so it ends here.
        clock->advance(10ms);
        if (pack.isEmpty()) {
            // Queued work gets its chance to run first; otherwise the checks below could pass
            // merely because nothing had happened yet.
            test::flushEvents();
            QVERIFY(packs.calls.isEmpty());
            QVERIFY(!home->openingSection());
            return;
        }
        QVERIFY(test::waitUntil([&] { return navigator->stack.size() == 1; }));
        QCOMPARE(packs.calls, QStringList{pack});
        // The path that the pack check returned must reach the page unchanged.
        QCOMPARE(navigator->stack.back().route.properties.value(QStringLiteral("entryPath")).toString(),
                 QStringLiteral("/content/%1/index.html").arg(pack));
        const QModelIndex index = home->menu()->index(row);
        // Image numbers start at 1 while rows start at 0, so row 0 shows card1.png.
        QCOMPARE(index.data(HomeMenuModel::ImageRole).toString(),
                 QStringLiteral("assets/card%1.png").arg(row + 1));
        QCOMPARE(index.data(HomeMenuModel::SectionPathRole).toString().section(u'/', 0, 0), pack);
        // Copied out first, because pop_back destroys the stack entry that holds it. Closing it is
        // what tells the home page that the section is gone.
        auto removed = navigator->stack.back().removed; // back to the menu
        navigator->stack.pop_back();
        removed->close();
        // The page was never started in this test, so the music heard here comes from the return
        // to the menu alone.
        QVERIFY(test::waitUntil([&] { return !home->sectionOpen() && playing(*home); }));
    }

    void currentPackOpensWithoutDialog()
    {
        auto home = makeHome();
        home->start();
        QVERIFY(test::waitUntil([&] { return playing(*home); }));
        home->openCard(4);
        clock->advance(10ms);
        QVERIFY(test::waitUntil([&] { return navigator->stack.size() == 1; }));
        QCOMPARE(packs.calls, QStringList{QStringLiteral("songs")});
        clock->advance(10000ms); // far past the dialog's delay: its timer was stopped
        QVERIFY(navigator->dialogs.empty());
        QCOMPARE(navigator->stack.back().route.page, QStringLiteral("FlashcardsWebViewPage.qml"));
        QCOMPARE(navigator->stack.back().route.properties.value(QStringLiteral("entryPath")).toString(),
                 QStringLiteral("/content/songs/index.html"));
        // The music is only paused while the section is open; it starts afresh after the close
        // below.
        QCOMPARE(home->music().state(), HomeMusic::State::PausedForPage);
        QVERIFY(home->sectionOpen());

        // Back from the section: music afresh, full screen restored, taps allowed again.
        auto removed = navigator->stack.back().removed;
        navigator->stack.pop_back();
        removed->close();
        QVERIFY(test::waitUntil([&] { return playing(*home); }));
        QVERIFY(!home->openingSection());
        QVERIFY(!home->sectionOpen());
        QVERIFY(systemUi->immersiveCalls >= 1);
    }

    void slowPackShowsTheDialogThenTheReadyPause()
    {
        const BrimbleHomePage::Timings defaults{};
        QCOMPARE(defaults.dialogDelay, 250ms);
        QCOMPARE(defaults.readyPause, 2600ms);
        // The check outlasts the 250 ms dialog delay by 50 ms, so the dialog opens with the check
        // still running.
        packs.duration = 300ms;
        BrimbleHomePage home(std::nullopt, packs.function(), nullptr, defaults);
        home.openCard(1);
        clock->advance(249ms);
        QVERIFY(navigator->dialogs.empty()); // not before the quarter second
        clock->advance(1ms);
        QCOMPARE(navigator->dialogs.size(), size_t(1));
        // Copies, not references, so both stay usable whatever the navigator does with its list.
        auto [route, dialog] = navigator->dialogs.back();
        QCOMPARE(route.component, QStringLiteral("AssetDownloadDialog.qml"));
        // Neither a tap beside the dialog nor the back button may close it while the pack is being
        // fetched.
        QVERIFY(!route.barrierDismissible);
        QVERIFY(route.ignoresBack);
        // The state travels as a plain QObject property; the cast gives null for an object of
        // another type, which the next check catches.
        auto *holder = qobject_cast<PackDownloadStateHolder *>(
            route.properties.value(QStringLiteral("downloadState")).value<QObject *>());
        QVERIFY(holder);
        // The report that came before the dialog is what it starts with.
        QCOMPARE(holder->message(), QStringLiteral("downloading"));
        QCOMPARE(holder->progress(), 0.4);
        clock->advance(50ms); // the check ends at 300 ms
        QVERIFY(holder->done());
        QCOMPARE(holder->message(), kReady);
        QCOMPARE(holder->progress(), 1.0);
        // The pause runs from the end of the check at 300 ms, so the page is due at 300 + 2600 =
        // 2900 ms and this stops one millisecond short.
        clock->advance(2599ms);
        QVERIFY(dialog->isOpen());
        QVERIFY(navigator->stack.empty()); // the page waits for the pause
        clock->advance(1ms);
        QVERIFY(test::waitUntil([&] { return navigator->stack.size() == 1; }));
        QVERIFY(!dialog->isOpen());
        QCOMPARE(navigator->events, (QStringList{QStringLiteral("dialog AssetDownloadDialog.qml"),
                                                 QStringLiteral("push FlashcardsWebViewPage.qml")}));
    }

    void failuresShowTheErrorBarAndFreeTheMenu_data()
    {
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<bool>("packException");
        QTest::addColumn<bool>("dialogShown");
        QTest::addColumn<QString>("message");
        const QString noNetwork = QStringLiteral("အင်တာနက်ချိတ်ဆက်မှုကို စစ်ပြီး ပြန်လည်ကြိုးစားပေးပါ။");
        // With the dialog due at 100 ms, a failure at 20 ms comes before it and one at 250 ms
        // while it is up.
        QTest::newRow("pack error before the dialog") << 20 << true << false << noNetwork;
        QTest::newRow("pack error with the dialog up") << 250 << true << true << noNetwork;
        // An exception of another type gets the general message; its own text, "connection reset",
        // is not what the user sees.
        QTest::newRow("dropped connection") << 250 << false << true << BrimbleHomePage::kOpenFailedMessage;
    }
    void failuresShowTheErrorBarAndFreeTheMenu()
    {
        QFETCH(int, durationMs);
        QFETCH(bool, packException);
        QFETCH(bool, dialogShown);
        QFETCH(QString, message);
        packs.duration = std::chrono::milliseconds(durationMs);
        packs.failure = [packException, message] {
            // The text of an AssetPackException is shown as it stands, so the row's message is
            // used for both the throw and the comparison.
            if (packException)
                throw AssetPackException(message);
            throw std::runtime_error("connection reset");
        };
        auto home = makeHome();
        home->start();
        QVERIFY(test::waitUntil([&] { return playing(*home); }));
        home->openCard(2);
        clock->advance(packs.duration);
        QVERIFY(test::waitUntil([&] { return !navigator->messages.empty(); }));
        QCOMPARE(navigator->messages.back().text, message);
        QVERIFY(navigator->messages.back().style == MessageBar::Style::Error);
        QCOMPARE(navigator->messages.back().duration, 6000ms);
        QCOMPARE(!navigator->dialogs.empty(), dialogShown);
        if (dialogShown)
            QVERIFY(!navigator->lastDialog()->isOpen());
        QVERIFY(!home->openingSection());
        QVERIFY(playing(*home)); // the music was not touched
        QVERIFY(navigator->stack.empty());
        clock->advance(10000ms);
        QCOMPARE(navigator->dialogs.size(), size_t(dialogShown ? 1 : 0)); // the timer was cancelled
    }

    void aFailingMusicPauseLeavesTheMenuUsable()
    {
        auto home = makeHome();
        home->start();
        QVERIFY(test::waitUntil([&] { return playing(*home); }));
        // Each player's next pause fails, whichever of them the page pauses first.
        for (const auto &player : audio.players)
            player->failNext << QStringLiteral("pause");
        home->openCard(4);
        clock->advance(10ms);
        // The failed opening must clear this flag, or the next tap would be ignored.
        QVERIFY(test::waitUntil([&] { return !home->openingSection(); }));
        QVERIFY(navigator->stack.empty());
        // The next tap is answered and opens the section.
        home->openCard(4);
        clock->advance(10ms);
        QVERIFY(test::waitUntil([&] { return navigator->stack.size() == 1; }));
        // Two entries show that the first tap got through its pack check and failed only
        // afterwards, at the pause.
        QCOMPARE(packs.calls, QStringList({QStringLiteral("songs"), QStringLiteral("songs")}));
    }

    void quickTapsOpenOneSection()
    {
        packs.duration = 50ms;
        auto home = makeHome();
        // The first tap starts a check that is still running when the other two arrive, so they
        // must be dropped and not queued. The long advance further down would bring out a late
        // one.
        home->openCard(0);
        home->openCard(3);
        home->openCard(5);
        clock->advance(50ms);
        QVERIFY(test::waitUntil([&] { return navigator->stack.size() == 1; }));
        clock->advance(10000ms);
        QCOMPARE(packs.calls, QStringList{QStringLiteral("flashcards")});
        QCOMPARE(navigator->stack.size(), size_t(1));
    }

    void exitFlow_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<bool>("channelHandler");
        QTest::addColumn<QStringList>("expected");
        // An empty answer, from a tap beside the dialog, must count as staying, just like an
        // explicit false.
        QTest::newRow("barrier tap") << QVariant() << false << QStringList{};
        QTest::newRow("stay") << QVariant(false) << false << QStringList{};
        // With a handler on the app channel the page asks it to close the app; without one it
        // falls back to the system UI's exit. One row for each, as both must not happen together.
        QTest::newRow("leave with a native handler") << QVariant(true) << true << QStringList{"closeApp"};
        QTest::newRow("leave without a handler") << QVariant(true) << false << QStringList{"exit"};
    }
    void exitFlow()
    {
        QFETCH(QVariant, answer);
        QFETCH(bool, channelHandler);
        QFETCH(QStringList, expected);
        QStringList happened;
        if (channelHandler) {
            PlatformServices::instance().appChannel().setMethodCallHandler(
                [&happened](QString method, QVariant) -> QCoro::Task<QVariant> {
                    happened << method;
                    co_return QVariant();
                });
        }
        auto home = makeHome();
        home->start();
        QVERIFY(test::waitUntil([&] { return playing(*home); }));
        bool done = false;
        // The lambda captures nothing and takes its data as parameters, because a coroutine keeps
        // its parameters in its own frame. Captures would belong to the temporary lambda, which is
        // gone once this statement ends, while the flow still waits for the dialog.
        spawn([](QCoro::Task<> flow, bool *finished) -> QCoro::Task<> {
            co_await std::move(flow);
            *finished = true;
        }(home->_closeApp(), &done));
        QCOMPARE(navigator->dialogs.size(), size_t(1));
        const auto &[route, dialog] = navigator->dialogs.back();
        QCOMPARE(route.component, QStringLiteral("ExitConfirmationDialog.qml"));
        QVERIFY(route.barrierDismissible);
        QCOMPARE(route.scrimOpacity, 0.55);
        // The answer resumes the waiting flow, which then runs to its end and sets done.
        dialog->close(answer);
        QTRY_VERIFY(done);
        // Adds the exit to the same list as the channel calls, so one comparison covers both ways
        // out and would reveal a double exit.
        if (systemUi->calls.contains(QStringLiteral("exit")))
            happened << QStringLiteral("exit");
        QCOMPARE(happened, expected);
        // Leaving stops and releases the music; staying leaves it playing.
        QCOMPARE(playing(*home), expected.isEmpty());
        if (!expected.isEmpty())
            QVERIFY(audio.log->contains(QStringLiteral("player1 release")));
    }
};

QTEST_GUILESS_MAIN(TestHome)
#include "tst_home.moc"
