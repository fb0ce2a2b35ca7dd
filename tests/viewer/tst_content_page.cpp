// The content page, its bridges, narration and script runs, on a fake web view.
#include "FakeWebView.h"
#include "Fakes.h"
#include "TestSupport.h"

#include "base/AppConfig.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"
#include "viewer/FlashcardsWebViewPage.h"
#include "viewer/PagePaths.h"
#include "viewer/PageScripts.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace brimble;
using namespace brimble::test;
using namespace std::chrono_literals;

namespace {
const QString kContent = QStringLiteral("/data/brimble_content");
QString fileUrl(const QString &relative)
{
    return QStringLiteral("file://") + kContent + u'/' + relative;
}
PageRoute routeOf(const QString &page)
{
    PageRoute route;
    route.page = page;
    return route;
}
} // namespace

// Each test gets new fakes from init(), opens the page with openPage(), and then plays the part of
// the web engine, the system or the audio player through those fakes. What the page did is read
// back from their logs, whose entries are plain text and are compared word for word, often in
// order. Time moves only when a test advances the clock, so pauses of seconds cost nothing and
// their boundaries can be checked to the millisecond.
class ContentPageTest : public QObject {
    Q_OBJECT

    FakeAudioFactory *audio = nullptr;
    // The fixture keeps references of its own to the fakes it registers as services, so a test can
    // still read and drive them after the page has closed.
    std::shared_ptr<FakeSystemUi> systemUi;
    std::shared_ptr<FakeNavigator> navigator;
    std::shared_ptr<FakeWebViews> webViews;
    // One entry per native call, written as the method, a space and the argument, such as
    // "speakWord cat".
    QStringList appChannelCalls;
    // Tests replace this to choose the native side's result; it may throw to play a platform
    // error.
    std::function<QVariant(QString, QVariant)> appChannelAnswer;
    // The narration's pauses and the full-screen repeats run on this clock.
    std::unique_ptr<ManualClock> clock;

    // Creates the page in the order it needs: entry path and fake web views first, then create(),
    // which already talks to the web view. The page's own route is pushed by hand because no real
    // navigator opened it. Together with the home page from init() the stack then holds two
    // entries, the base from which the video tests count.
    std::unique_ptr<FlashcardsWebViewPage>
    openPage(const QString &entry = kContent + QStringLiteral("/flashcards/index.html"))
    {
        auto page = std::make_unique<FlashcardsWebViewPage>(FlashcardsWebViewPage::Timings{});
        page->setEntryPath(entry);
        webViews->attach(*page);
        page->create();
        navigator->stack.push_back(
            {routeOf(QStringLiteral("FlashcardsWebViewPage.qml")), std::make_shared<DialogHandle>()});
        return page;
    }
    // The controller dies with the page, so this must not be used after page.reset();
    // webViews->scriptLog remains readable then.
    FakeWebViewController *web() const { return webViews->last(); }
    // This is the live log, not a copy: clearing it makes later checks, countPlays() included,
    // start from zero.
    QStringList &audioLog() const { return *audio->log; }
    // Counts attempts, since a play that fails is logged as well. The match is by substring, so
    // the player's number in front and the value after the clip's name do not matter.
    int countPlays(const QString &clip) const
    {
        return audio->log->filter(QStringLiteral("playAsset ") + clip).size();
    }

private slots:
    void init()
    {
        PlatformServices::instance().reset();
        // Installed before any page exists, so that the pauses a page schedules land on this
        // clock.
        clock = std::make_unique<ManualClock>();
        audio = new FakeAudioFactory;
        audio->install();
        systemUi = std::make_shared<FakeSystemUi>();
        PlatformServices::instance().set<SystemUi>(systemUi);
        navigator = std::make_shared<FakeNavigator>();
        navigator->stack.push_back(
            {routeOf(QStringLiteral("HomePage.qml")), std::make_shared<DialogHandle>()});
        PlatformServices::instance().set<Navigator>(navigator);
        webViews = std::make_shared<FakeWebViews>();
        appChannelCalls.clear();
        appChannelAnswer = [](QString, QVariant) { return QVariant(); };
        PlatformServices::instance().appChannel().setMethodCallHandler(
            [this](QString method, QVariant argument) -> QCoro::Task<QVariant> {
                // Logged before the answer is asked for, so a call whose answer throws still shows
                // up in the list.
                appChannelCalls << method + u' ' + argument.toString();
                co_return appChannelAnswer(method, argument);
            });
    }

    void cleanup()
    {
        flushEvents(); // let pending spawned work run before the fakes go
        PlatformServices::instance().reset();
        delete audio;
        audio = nullptr;
        // Must be emptied here. Otherwise the assignment in init() would build the next clock
        // first and then destroy this one, whose destructor uninstalls whatever clock is current.
        // Alarms still waiting are dropped unfired.
        clock.reset();
    }

    void creationSetsUpTheWebViewInOrder()
    {
        auto page = openPage();
        // The order matters: the channels and the navigation delegate are in place before
        // loadFile, so the first page can already use them and its events are heard. Both %1 are
        // filled by the one arg() call, which gives the file to load followed by the content
        // folder.
        QCOMPARE(web()->calls,
                 QStringList({QStringLiteral("setJavaScriptMode unrestricted"),
                              QStringLiteral("setBackgroundColor #8fd6ff"),
                              QStringLiteral("addJavaScriptChannel SpeakWordChannel"),
                              QStringLiteral("addJavaScriptChannel VideoPlayerChannel"),
                              QStringLiteral("addJavaScriptChannel SaveImageChannel"),
                              QStringLiteral("setNavigationDelegate"),
                              QStringLiteral("loadFile %1/flashcards/index.html %1").arg(kContent)}));
        QVERIFY(systemUi->immersiveCalls >= 1);
        // advance() includes timeouts due exactly at its target, so the repeat at 800 ms still
        // fires: one call at once plus three repeats make 4.
        clock->advance(800ms);
        QCOMPARE(systemUi->immersiveCalls, 4); // now, 80, 300 and 800 ms

        // Before any page event the button leads home.
        QVERIFY(page->showHomeBackButton());
        QCOMPARE(page->homeBackButtonLabel(), QStringLiteral("Back to home"));
        page->handleHomeBackButtonTap();
        QCOMPARE(navigator->events, QStringList{QStringLiteral("popUntilFirst")});
    }

    void everyNavigationIsAllowed()
    {
        auto page = openPage();
        QCOMPARE(web()->requestNavigation(QStringLiteral("https://example.com/x")),
                 NavigationDecision::Navigate);
        QCOMPARE(web()->requestNavigation(fileUrl(QStringLiteral("songs/a.html")), false),
                 NavigationDecision::Navigate);
    }

    // The form in which addresses are compared to recognise a page: the path alone, in lower case,
    // with percent-encoding left as it is. It serves for recognition and not for loading, since
    // lower case can name another file on a case-sensitive disk.
    void normalizedPath_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("path");
        QTest::newRow("file url") << fileUrl(QStringLiteral("songs/index.html"))
                                  << kContent + QStringLiteral("/songs/index.html");
        QTest::newRow("case, query and fragment")
            << QStringLiteral("file:///Data/Content/Songs/Songs_MM.HTML?lang=mm#top")
            << QStringLiteral("/data/content/songs/songs_mm.html");
        QTest::newRow("percent-encoded stays encoded")
            << QStringLiteral("file:///data/My%20Packs/Stories/Story_List.html")
            << QStringLiteral("/data/my%20packs/stories/story_list.html");
        // Nothing is parsed off such text, so "?x" stays, while the query in the row with case,
        // query and fragment is dropped.
        QTest::newRow("not a URI: whole text, backslashes turned")
            << QStringLiteral("C:\\Content\\Songs\\songs_eng.html?x")
            << QStringLiteral("c:/content/songs/songs_eng.html?x");
        QTest::newRow("about:blank") << QStringLiteral("about:blank") << QStringLiteral("blank");
        QTest::newRow("empty") << QString() << QString();
    }
    void normalizedPath()
    {
        QFETCH(QString, url);
        QFETCH(QString, path);
        QCOMPARE(_normalizedPagePath(url), path);
    }

    // The button shows on section menus and on the sub-menus, and hides on the content pages below
    // them. A hidden button still has a label, the one for home, and the tap and system back are
    // checked for those rows too.
    void homeBackButton_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("tapLoads"); // empty: the tap returns home

        const QString home = QStringLiteral("Back to home");
        for (const char *section :
             {"flashcards", "learning", "poster", "coloring", "songs", "stories", "writing", "quiz_game"}) {
            QTest::newRow(section) << fileUrl(QLatin1String(section) + QStringLiteral("/index.html")) << true
                                   << home << QString();
        }
        QTest::newRow("song sub-menu (eng)")
            << fileUrl(QStringLiteral("songs/songs_eng.html")) << true << QStringLiteral("Back to song menu")
            << fileUrl(QStringLiteral("songs/index.html"));
        // The page is recognised without regard to case, but the address to load comes from the
        // original URL: the folder stays "Songs", while the query and fragment are gone.
        QTest::newRow("song sub-menu, case, query, fragment")
            << QStringLiteral("file://") + kContent + QStringLiteral("/Songs/SONGS_mm.html?a=1#b") << true
            << QStringLiteral("Back to song menu")
            << QStringLiteral("file://") + kContent + QStringLiteral("/Songs/index.html");
        QTest::newRow("story list") << fileUrl(QStringLiteral("stories/story_list.html")) << true
                                    << QStringLiteral("Back to story menu")
                                    << fileUrl(QStringLiteral("stories/index.html"));
        QTest::newRow("story page") << fileUrl(QStringLiteral("stories/story1.html")) << false << home
                                    << QString();
        QTest::newRow("song page") << fileUrl(QStringLiteral("songs/song_abc.html")) << false << home
                                   << QString();
        // A bare index.html names no section and so is no menu. With the folder in front, as in
        // the next row, a relative path is enough: neither a scheme nor a leading slash is needed.
        QTest::newRow("index without folder") << QStringLiteral("index.html") << false << home << QString();
        QTest::newRow("quiz menu without folder")
            << QStringLiteral("quiz_game/index.html") << true << home << QString();
        // A blank view keeps the button, as the page also does before its first event in
        // creationSetsUpTheWebViewInOrder().
        QTest::newRow("about:blank") << QStringLiteral("about:blank") << true << home << QString();
        QTest::newRow("web page") << QStringLiteral("https://example.com/watch") << false << home
                                  << QString();
    }
    void homeBackButton()
    {
        QFETCH(QString, url);
        QFETCH(bool, visible);
        QFETCH(QString, label);
        QFETCH(QString, tapLoads);

        auto page = openPage();
        // Started and finished both recompute the button.
        web()->startPage(url);
        QCOMPARE(page->showHomeBackButton(), visible);
        web()->finishPage(url);
        QCOMPARE(page->showHomeBackButton(), visible);
        QCOMPARE(page->homeBackButtonLabel(), label);

        const bool subMenu = !tapLoads.isEmpty();
        // True means that the page dealt with the back press itself. That holds for sub-menus,
        // which load their menu; elsewhere false leaves the press to the caller.
        QCOMPARE(page->handleSystemBack(), subMenu);
        if (subMenu) {
            QVERIFY(web()->calls.contains(QStringLiteral("loadRequest ") + tapLoads));
            QVERIFY(navigator->events.isEmpty());
        }
        // Drops the load that system back has just caused, so the exact comparison below sees the
        // tap's load alone.
        web()->calls.clear();
        page->handleHomeBackButtonTap();
        if (subMenu) {
            QCOMPARE(web()->calls.filter(QStringLiteral("loadRequest")),
                     QStringList{QStringLiteral("loadRequest ") + tapLoads});
            QVERIFY(!navigator->events.contains(QStringLiteral("popUntilFirst")));
        } else {
            // The events were not cleared after handleSystemBack(), so this exact list also proves
            // that a refused back press did not navigate by itself.
            QCOMPARE(navigator->events, QStringList{QStringLiteral("popUntilFirst")});
        }
    }

    // The menu's address is derived from the controller's current URL, so the URL is taken away
    // after the sub-menu has been recognised. The two kinds of sub-menu then behave differently,
    // and the difference is fixed here. For the story list system back still returns true: the
    // press counts as handled although nothing loads, so the user stays on the page.
    void subMenuWithoutCurrentUrl()
    {
        auto page = openPage();
        web()->loadPage(fileUrl(QStringLiteral("songs/songs_eng.html")));
        web()->url.reset();
        page->handleHomeBackButtonTap(); // a song sub-menu falls through to home
        QCOMPARE(navigator->events, QStringList{QStringLiteral("popUntilFirst")});

        navigator->events.clear();
        web()->loadPage(fileUrl(QStringLiteral("stories/story_list.html")));
        web()->url.reset();
        web()->calls.clear();
        QVERIFY(page->handleSystemBack()); // the story list does nothing
        QVERIFY(navigator->events.isEmpty());
        QVERIFY(web()->calls.filter(QStringLiteral("loadRequest")).isEmpty());
    }

    // The signal follows the page's path, not the look of the button. Three events for one path
    // give one signal. A second song sub-menu gives another, although its label and visibility are
    // the same, because a tap must now work from a different address.
    void samePageTwiceRedrawsOnce()
    {
        auto page = openPage();
        QSignalSpy redraws(page.get(), &FlashcardsWebViewPage::homeBackButtonChanged);
        web()->startPage(fileUrl(QStringLiteral("songs/songs_mm.html")));
        web()->finishPage(fileUrl(QStringLiteral("songs/songs_mm.html")));
        web()->finishPage(fileUrl(QStringLiteral("songs/songs_mm.html")));
        QCOMPARE(redraws.size(), 1);
        web()->loadPage(fileUrl(QStringLiteral("songs/songs_eng.html"))); // same button, other path
        QCOMPARE(redraws.size(), 2);
    }

    // Narration

    void clipTable_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("clip");
        QTest::newRow("flashcards") << "flashcards/index.html"
                                    << "flashcard.mp3";
        QTest::newRow("poster") << "poster/index.html"
                                << "poster.mp3";
        QTest::newRow("coloring") << "coloring/index.html"
                                  << "coloring.mp3";
        QTest::newRow("learning") << "learning/index.html"
                                  << "learning.mp3";
        QTest::newRow("songs") << "songs/index.html"
                               << "songs.mp3";
        QTest::newRow("stories") << "stories/index.html"
                                 << "stories.mp3";
        QTest::newRow("writing capital") << "writing/write_eng.html"
                                         << "writing_capital.mp3";
        QTest::newRow("writing small") << "writing/write_eng_small.html"
                                       << "writing_small.mp3";
        QTest::newRow("writing mm") << "writing/write_mm_alphabet.html"
                                    << "writing_mm.mp3";
        QTest::newRow("writing number") << "writing/write_number.html"
                                        << "writing_nubmer_eng.mp3";
        QTest::newRow("writing number mm") << "writing/write_number_mm.html"
                                           << "writing_number_mm.mp3";
        QTest::newRow("quiz menu") << "quiz_game/index.html"
                                   << "games.mp3";
        // Pages are matched without regard to case, and this second quiz page shares the clip of
        // the quiz menu.
        QTest::newRow("quiz game menu, upper case") << "Quiz_Game/Game_Menu.html"
                                                    << "games.mp3";
        // Unlike the other section menus this one is silent; the writing pages below it carry the
        // clips instead.
        QTest::newRow("writing menu") << "writing/index.html"
                                      << "";
        QTest::newRow("song sub-menu") << "songs/songs_eng.html"
                                       << "";
        QTest::newRow("story list") << "stories/story_list.html"
                                    << "";
        QTest::newRow("deck") << "flashcards/animals.html"
                              << "";
    }
    void clipTable()
    {
        QFETCH(QString, page);
        QFETCH(QString, clip);
        // No clip is an empty optional, which value_or() turns into the empty text used in the
        // table.
        QCOMPARE(_pageVoiceAssetForUrl(fileUrl(page)).value_or(QString()), clip);
    }

    void narrationPlaysAndRepeats()
    {
        auto page = openPage();
        web()->loadPage(fileUrl(QStringLiteral("flashcards/index.html")));
        // One stop belongs to the started event, as the check after following a link shows, and
        // the other to the finished event before it sets up the new clip. The audio context and
        // release mode are set before the clip plays.
        QCOMPARE(audioLog(), QStringList({QStringLiteral("player0 stop"), QStringLiteral("player0 stop"),
                                          QStringLiteral("player0 setAudioContext"),
                                          QStringLiteral("player0 setReleaseMode stop"),
                                          QStringLiteral("player0 playAsset flashcard.mp3 1")}));
        QCOMPARE(page->currentPageVoiceAsset().value_or(QString()), QStringLiteral("flashcard.mp3"));

        // A second finished event for the same page does not restart the clip.
        web()->finishPage(fileUrl(QStringLiteral("flashcards/index.html")));
        QCOMPARE(countPlays(QStringLiteral("flashcard.mp3")), 1);

        // Each end is followed by the 5-second pause and the clip again.
        QCOMPARE(kPageVoiceReplayDelay, 5000ms);
        // The clip has not ended yet, so even 20 seconds bring no repeat: the pause counts from
        // the end of the sound, not from its start.
        clock->advance(20000ms);
        QCOMPARE(countPlays(QStringLiteral("flashcard.mp3")), 1);
        audio->players[0]->finishSound();
        // The two steps close in on the boundary: 4999 ms must not be enough, and the one that
        // completes 5000 must be.
        clock->advance(4999ms);
        QCOMPARE(countPlays(QStringLiteral("flashcard.mp3")), 1);
        clock->advance(1ms);
        QTRY_COMPARE(countPlays(QStringLiteral("flashcard.mp3")), 2);
        audio->players[0]->finishSound();
        clock->advance(5000ms);
        QTRY_COMPARE(countPlays(QStringLiteral("flashcard.mp3")), 3);

        // Following a link silences it at once, and the deck page has no clip.
        audio->players[0]->finishSound(); // a replay is pending
        audioLog().clear();
        web()->startPage(fileUrl(QStringLiteral("flashcards/animals.html")));
        QCOMPARE(audioLog(), QStringList{QStringLiteral("player0 stop")});
        web()->finishPage(fileUrl(QStringLiteral("flashcards/animals.html")));
        // The pending replay falls due at 5000 ms, within this step, and must find that its page
        // is no longer the current one.
        clock->advance(10000ms); // past the pending replay
        QCOMPARE(audioLog().filter(QStringLiteral("playAsset")), QStringList());
        QVERIFY(!page->currentPageVoiceAsset());

        // Back on a menu, its clip plays from the start.
        web()->loadPage(fileUrl(QStringLiteral("flashcards/index.html")));
        // One, although the clip had played three times before: the log was cleared just before
        // the link was followed.
        QCOMPARE(countPlays(QStringLiteral("flashcard.mp3")), 1);
    }

    // Going to the background and back while a clip is in its repeat cycle. Both logs are cleared
    // after loading, so the checks see what the lifecycle changes cause and not the page's own
    // start.
    void narrationFollowsTheLifecycle()
    {
        auto page = openPage();
        web()->loadPage(fileUrl(QStringLiteral("songs/index.html")));
        audioLog().clear();
        web()->scripts.clear();

        // Leaving the foreground pauses narration and silences the page.
        systemUi->changeState(AppLifecycleState::Paused);
        QVERIFY(!page->isAppActive());
        QCOMPARE(audioLog(), QStringList{QStringLiteral("player0 pause")});
        QCOMPARE(web()->scripts, QStringList{muteScript()});

        // A replay that comes due meanwhile plays nothing.
        audio->players[0]->finishSound();
        // The replay falls due at 5000 ms while the page is inactive. It is used up silently and
        // not saved for later, so the count of 1 after the return comes from the return itself.
        clock->advance(10000ms);
        QCOMPARE(countPlays(QStringLiteral("songs.mp3")), 0);

        // Coming back replays the clip from its start and asks the videos to play.
        const int fullscreenBefore = systemUi->immersiveCalls;
        systemUi->changeState(AppLifecycleState::Resumed);
        QVERIFY(page->isAppActive());
        // Checked without advancing the clock: the return plays at once and does not wait for the
        // 5-second pause.
        QCOMPARE(countPlays(QStringLiteral("songs.mp3")), 1);
        QCOMPARE(web()->scripts.last(), autoplayScript());
        QVERIFY(systemUi->immersiveCalls > fullscreenBefore);
        // The cycle goes on.
        audio->players[0]->finishSound();
        clock->advance(5000ms);
        QTRY_COMPARE(countPlays(QStringLiteral("songs.mp3")), 2);
    }

    // The page loads while the app is hidden, so its clip is chosen but not started. The return
    // plays it, but no repeat cycle was ever set up. That is the difference from
    // narrationFollowsTheLifecycle(), where the clip was already playing before the app left and
    // goes on repeating. The 10 seconds at the end would have room for a repeat.
    void clipChosenInBackgroundPlaysOnceOnReturn()
    {
        auto page = openPage();
        systemUi->changeState(AppLifecycleState::Hidden);
        web()->loadPage(fileUrl(QStringLiteral("stories/index.html")));
        QCOMPARE(countPlays(QStringLiteral("stories.mp3")), 0);
        systemUi->changeState(AppLifecycleState::Resumed);
        QCOMPARE(countPlays(QStringLiteral("stories.mp3")), 1);
        audio->players[0]->finishSound(); // no subscription: it played once
        clock->advance(10000ms);
        QCOMPARE(countPlays(QStringLiteral("stories.mp3")), 1);
    }

    // A return does not cancel a replay that is still waiting. The load plays the clip once and
    // its end sets a replay for 5000 ms. The clock stands still during the change of state, so the
    // return makes the second play at 0 ms. The waiting replay makes the third, although the
    // second has not ended.
    void returnBeforeThePendingReplayKeepsIt()
    {
        auto page = openPage();
        web()->loadPage(fileUrl(QStringLiteral("poster/index.html")));
        audio->players[0]->finishSound();
        systemUi->changeState(AppLifecycleState::Inactive);
        systemUi->changeState(AppLifecycleState::Resumed); // plays at once
        QCOMPARE(countPlays(QStringLiteral("poster.mp3")), 2);
        clock->advance(5000ms);
        QTRY_COMPARE(countPlays(QStringLiteral("poster.mp3")), 3); // the pending one
    }

    void closingOrderAndNoReplayAfterClose()
    {
        auto page = openPage();
        web()->loadPage(fileUrl(QStringLiteral("coloring/index.html")));
        audio->players[0]->finishSound(); // replay pending
        // Taken while the page is open: a QPointer turns null when its object is deleted, so it
        // can show afterwards that the controller went with the page.
        QPointer<FakeWebViewController> controller = web();
        audioLog().clear();
        const int fullscreenBefore = systemUi->immersiveCalls;
        page.reset();
        QVERIFY(!controller); // released with the page
        // The exact list shows that closing releases the player straight away, without a stop
        // before it.
        QCOMPARE(audioLog(), QStringList{QStringLiteral("player0 release")});
        QVERIFY(systemUi->immersiveCalls > fullscreenBefore);
        // Well past the 5000 ms at which the waiting replay was due, so a timeout that survived
        // the page would show up here.
        clock->advance(10000ms);
        QCOMPARE(audioLog(), QStringList{QStringLiteral("player0 release")}); // the replay never played
        // No lifecycle handling after closing.
        systemUi->changeState(AppLifecycleState::Paused);
        systemUi->changeState(AppLifecycleState::Resumed);
        QCOMPARE(audioLog(), QStringList{QStringLiteral("player0 release")});
    }

    // The script is read from the log of the web views and not from web(), because the controller
    // that ran it is gone once the page has closed.
    void closingMutesThePage()
    {
        auto page = openPage();
        webViews->scriptLog->clear();
        page.reset();
        QCOMPARE(*webViews->scriptLog, QStringList{muteScript()});
    }

    // The failure is set for the next playAsset, the one for the learning menu. The attempt is
    // still counted, and the clip of the following page must play: one broken sound must not end
    // narration for good.
    void missingClipLeavesThePageWorking()
    {
        auto page = openPage();
        audio->players[0]->failNext << QStringLiteral("playAsset");
        web()->loadPage(fileUrl(QStringLiteral("learning/index.html")));
        QCOMPARE(countPlays(QStringLiteral("learning.mp3")), 1); // tried, failed
        web()->loadPage(fileUrl(QStringLiteral("songs/index.html")));
        QCOMPARE(countPlays(QStringLiteral("songs.mp3")), 1);
    }

    // Page scripts

    void pageFinishedRunsTheScripts_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("learning");
        QTest::newRow("learning page") << "learning/animals/cat.html" << true;
        QTest::newRow("learning menu, upper case") << "Learning/index.html" << true;
        QTest::newRow("other section") << "songs/index.html" << false;
        // The layout script depends on the folder, not on the word appearing somewhere:
        // "learning.html" in the poster folder does not count.
        QTest::newRow("learning in a file name only") << "poster/learning.html" << false;
    }
    void pageFinishedRunsTheScripts()
    {
        QFETCH(QString, page);
        QFETCH(bool, learning);
        auto contentPage = openPage();
        web()->startPage(fileUrl(page));
        QVERIFY(web()->scripts.isEmpty());
        web()->finishPage(fileUrl(page));
        // The comparison includes the order: on learning pages the layout script runs before the
        // one that starts videos. The started event alone must run neither.
        QStringList expected;
        if (learning)
            expected << learningLayoutScript();
        expected << autoplayScript();
        QCOMPARE(web()->scripts, expected);
    }

    void scriptErrorsAreIgnored()
    {
        auto page = openPage();
        web()->scriptsFail = true;
        web()->loadPage(fileUrl(QStringLiteral("learning/index.html")));
        systemUi->changeState(AppLifecycleState::Paused);
        systemUi->changeState(AppLifecycleState::Resumed);
        // Failed scripts are counted too. The learning menu runs layout and autoplay, leaving the
        // foreground runs mute, and the return runs autoplay again: 2 + 1 + 1 = 4. A failure
        // therefore does not hold back the scripts after it.
        QCOMPARE(web()->scripts.size(), 4);
        QVERIFY(page->showHomeBackButton());
    }

    // Bridges

    void speakWord_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("trimmed") << QStringLiteral("  cat \n")
                                 << QStringList{QStringLiteral("speakWord cat")};
        // The word is framed by a no-break space and an em space, so trimming has to know Unicode
        // white space and not just ASCII.
        QTest::newRow("burmese") << QStringLiteral("\u00a0ကြောင်\u2003")
                                 << QStringList{QStringLiteral("speakWord ကြောင်")};
        // Nothing is left after trimming, and an empty word is not passed on to the native side.
        QTest::newRow("spaces only") << QStringLiteral(" \t\n ") << QStringList();
        QTest::newRow("empty") << QString() << QStringList();
    }
    void speakWord()
    {
        QFETCH(QString, message);
        QFETCH(QStringList, calls);
        auto page = openPage();
        web()->postMessage(QStringLiteral("SpeakWordChannel"), message);
        QCOMPARE(appChannelCalls, calls);
        QVERIFY(navigator->messages.empty());
    }

    // Speech is best effort: the call is made and its error swallowed, without a message. Saving
    // an image handles the same kind of exception differently and shows its text.
    void speakWordPlatformErrorIsSilent()
    {
        auto page = openPage();
        appChannelAnswer = [](QString, QVariant) -> QVariant {
            throw PlatformException(QStringLiteral("TTS"), QStringLiteral("no voice"));
        };
        web()->postMessage(QStringLiteral("SpeakWordChannel"), QStringLiteral("dog"));
        QCOMPARE(appChannelCalls.size(), 1);
        QVERIFY(navigator->messages.empty());
    }

    // A message must be a JSON object with a text in videoUrl that is not empty after trimming and
    // has no fragment; otherwise nothing opens. The thumbnail is optional, so a bad one is left
    // out and the video still opens.
    void videoMessage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("videoUrl"); // empty: nothing opens
        QTest::addColumn<QString>("thumbnailUrl");
        QTest::newRow("absolute, no thumbnail") << "{\"videoUrl\":\"https://cdn.example.com/a.mp4\"}"
                                                << "https://cdn.example.com/a.mp4"
                                                << "";
        // The doubled backslash puts the JSON escape \n into the message. It becomes a real line
        // break only when the JSON is parsed, so trimming has to come after parsing.
        QTest::newRow("trimmed, with thumbnail")
            << "{\"videoUrl\":\"  https://cdn.example.com/a.mp4\\n\",\"thumbnailUrl\":\" "
               "https://cdn.example.com/a.jpg \",\"x\":1}"
            << "https://cdn.example.com/a.mp4"
            << "https://cdn.example.com/a.jpg";
        QTest::newRow("null thumbnail") << "{\"videoUrl\":\"http://h/v.mp4\",\"thumbnailUrl\":null}"
                                        << "http://h/v.mp4"
                                        << "";
        QTest::newRow("non-text thumbnail") << "{\"videoUrl\":\"http://h/v.mp4\",\"thumbnailUrl\":5}"
                                            << "http://h/v.mp4"
                                            << "";
        // Without a scheme, an address names a file on the content server.
        const QString server = contentServerBase();
        QTest::newRow("on the content server")
            << "{\"videoUrl\":\"resource/media/a.mp4\",\"thumbnailUrl\":\"resource/media/a.jpg\"}"
            << server + "/resource/media/a.mp4" << server + "/resource/media/a.jpg";
        // The fragment rules out a relative address too, as it does the absolute one further down.
        QTest::newRow("relative with a fragment") << "{\"videoUrl\":\"videos/a.mp4#t=3\"}"
                                                  << ""
                                                  << "";
        QTest::newRow("empty") << "{\"videoUrl\":\"  \"}"
                               << ""
                               << "";
        QTest::newRow("absent") << "{\"thumbnailUrl\":\"http://h/t.jpg\"}"
                                << ""
                                << "";
        QTest::newRow("null") << "{\"videoUrl\":null}"
                              << ""
                              << "";
        QTest::newRow("fragment") << "{\"videoUrl\":\"https://h/a.mp4#t=10\"}"
                                  << ""
                                  << "";
        QTest::newRow("array") << "[\"https://h/a.mp4\"]"
                               << ""
                               << "";
        QTest::newRow("string") << "\"https://h/a.mp4\""
                                << ""
                                << "";
        QTest::newRow("broken") << "{\"videoUrl\":"
                                << ""
                                << "";
        QTest::newRow("not text") << "{\"videoUrl\":42}"
                                  << ""
                                  << "";
    }
    void videoMessage()
    {
        QFETCH(QString, message);
        QFETCH(QString, videoUrl);
        QFETCH(QString, thumbnailUrl);
        auto page = openPage();
        web()->postMessage(QStringLiteral("VideoPlayerChannel"), message);
        if (videoUrl.isEmpty()) {
            // The home page and the content page from openPage() make 2; a third entry is the
            // video player.
            QCOMPARE(navigator->stack.size(), size_t(2));
        } else {
            QCOMPARE(navigator->stack.size(), size_t(3));
            const PageRoute &route = navigator->stack.back().route;
            QCOMPARE(route.page, QStringLiteral("VideoPlayerPage.qml"));
            QCOMPARE(route.properties.value(QStringLiteral("videoUrl")).toString(), videoUrl);
            // A route without a thumbnail gives an invalid QVariant, whose text is empty and so
            // matches the empty column.
            QCOMPARE(route.properties.value(QStringLiteral("thumbnailUrl")).toString(), thumbnailUrl);
        }
        QVERIFY(navigator->messages.empty());
        QCOMPARE(audioLog().filter(QStringLiteral("pause")), QStringList()); // narration untouched
    }

    // A folder as the content server (a mirror, a USB stick), in either spelling: the
    // page's addresses become file URLs inside it; other addresses stay as they are.
    void videoOnAFolderServer_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("videoUrl");
        const QString song = QStringLiteral("resource/brimbleeduction/assets/media/song-twinkle.mp4");
        // The folder's name has a space, which must appear as %20 in the URL. A plain path has to
        // be encoded, while a file URL already is and must not be encoded twice. A slash at the
        // end of the server, at the start of the address or at neither place gives exactly one
        // between them.
        const QString inFolder = QStringLiteral("file:///media/usb/My%20Stick/") + song;
        QTest::newRow("path") << QByteArray("/media/usb/My Stick") << song << inFolder;
        QTest::newRow("path with slash") << QByteArray("/media/usb/My Stick/") << song << inFolder;
        QTest::newRow("file URL") << QByteArray("file:///media/usb/My%20Stick/") << song << inFolder;
        QTest::newRow("leading slash") << QByteArray("/media/usb/My Stick") << u'/' + song << inFolder;
        QTest::newRow("web address kept")
            << QByteArray("/media/usb/My Stick") << "https://cdn.example.com/a.mp4"
            << "https://cdn.example.com/a.mp4";
    }
    void videoOnAFolderServer()
    {
        QFETCH(QByteArray, server);
        QFETCH(QString, address);
        QFETCH(QString, videoUrl);
        qputenv("BRIMBLE_CONTENT_SERVER", server);
        // A failing QCOMPARE returns from the function at once, so the variable is removed by a
        // guard; otherwise the rows and tests that follow would run with this server.
        const auto restore = qScopeGuard([] { qunsetenv("BRIMBLE_CONTENT_SERVER"); });
        auto page = openPage();
        QString thumbnail = address;
        // The thumbnail is the same address with another ending, so one column checks that both
        // fields are resolved alike.
        thumbnail.replace(QLatin1String(".mp4"), QLatin1String(".jpg"));
        web()->postMessage(
            QStringLiteral("VideoPlayerChannel"),
            QStringLiteral("{\"videoUrl\":\"%1\",\"thumbnailUrl\":\"%2\"}").arg(address, thumbnail));
        QCOMPARE(navigator->stack.size(), size_t(3));
        const QVariantMap properties = navigator->stack.back().route.properties;
        QCOMPARE(properties.value(QStringLiteral("videoUrl")).toString(), videoUrl);
        QString expectedThumbnail = videoUrl;
        expectedThumbnail.replace(QLatin1String(".mp4"), QLatin1String(".jpg"));
        QCOMPARE(properties.value(QStringLiteral("thumbnailUrl")).toString(), expectedThumbnail);
    }

    // Messages are not merged or dropped while a player is open: the second lands on top of the
    // first, and each needs its own way back.
    void twoVideoMessagesOpenTwoPages()
    {
        auto page = openPage();
        web()->postMessage(QStringLiteral("VideoPlayerChannel"),
                           QStringLiteral("{\"videoUrl\":\"https://h/1.mp4\"}"));
        web()->postMessage(QStringLiteral("VideoPlayerChannel"),
                           QStringLiteral("{\"videoUrl\":\"https://h/2.mp4\"}"));
        QCOMPARE(navigator->pageNames(),
                 QStringList({QStringLiteral("HomePage.qml"), QStringLiteral("FlashcardsWebViewPage.qml"),
                              QStringLiteral("VideoPlayerPage.qml"), QStringLiteral("VideoPlayerPage.qml")}));
    }

    // The prefix must match exactly: another image type, a leading space or upper case is refused
    // before the native side is called. No trimming happens here, unlike for spoken words and
    // video addresses. A refusal is still shown to the user.
    void saveImage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("failure"); // "": success; "-": platform error without a message
        QTest::addColumn<bool>("called");
        QTest::addColumn<QString>("shown");
        const QString png = QStringLiteral("data:image/png;base64,iVBORw0KGgo=");
        QTest::newRow("saved") << png << "" << true << "Saved to Gallery.";
        QTest::newRow("native failure with message") << png << "Disk is full" << true << "Disk is full";
        QTest::newRow("native failure without message") << png << "-" << true << "Could not save image.";
        QTest::newRow("jpeg") << "data:image/jpeg;base64,/9j/4AAQ"
                              << "" << false << "Image data is invalid.";
        QTest::newRow("leading space") << " " + png << "" << false << "Image data is invalid.";
        QTest::newRow("upper-case prefix") << "DATA:image/png;base64,iVBO"
                                           << "" << false << "Image data is invalid.";
    }
    void saveImage()
    {
        QFETCH(QString, message);
        QFETCH(QString, failure);
        QFETCH(bool, called);
        QFETCH(QString, shown);
        auto page = openPage();
        // "-" throws an exception without a message, so the page has to supply its own text; other
        // text is thrown as the message and shown unchanged. With an empty failure the call
        // succeeds.
        appChannelAnswer = [failure](QString, QVariant) -> QVariant {
            if (failure == QLatin1String("-"))
                throw PlatformException(QStringLiteral("SAVE_FAILED"));
            if (!failure.isEmpty())
                throw PlatformException(QStringLiteral("SAVE_FAILED"), failure);
            // The path returned does not reach the user: the expected text on success is the same
            // fixed sentence whatever the file is called.
            return QStringLiteral("/home/u/Pictures/x.png");
        };
        web()->postMessage(QStringLiteral("SaveImageChannel"), message);
        // The native side gets the whole data URL with its prefix, not just the encoded part.
        QCOMPARE(appChannelCalls,
                 called ? QStringList{QStringLiteral("saveImage ") + message} : QStringList());
        // Success, refusal and failure each give exactly one message, with the same duration and
        // style, so only the text tells them apart.
        QCOMPARE(navigator->messages.size(), size_t(1));
        QCOMPARE(navigator->messages[0].text, shown);
        QCOMPARE(navigator->messages[0].duration, 2000ms);
        QCOMPARE(navigator->messages[0].style, MessageBar::Style::Plain);
    }

    // Having no native handler is not the same as a handler that fails: even saving an image,
    // which reports a PlatformException, stays silent here.
    void bridgeWithoutNativeHandlerShowsNothing()
    {
        auto page = openPage();
        PlatformServices::instance().appChannel().setMethodCallHandler(nullptr);
        web()->postMessage(QStringLiteral("SaveImageChannel"), QStringLiteral("data:image/png;base64,iVBO"));
        web()->postMessage(QStringLiteral("SpeakWordChannel"), QStringLiteral("cat"));
        QVERIFY(navigator->messages.empty());
    }

    // The page closes while its native call is still under way. The dialog handle serves as a
    // gate: the handler waits on it, so the call can end only after page.reset(). What continues
    // then must neither touch the page nor report a result for it.
    void messageAfterCloseIsDropped()
    {
        auto page = openPage();
        auto gate = std::make_shared<DialogHandle>();
        PlatformServices::instance().appChannel().setMethodCallHandler(
            [gate](QString, QVariant) -> QCoro::Task<QVariant> {
                co_await gate->result();
                co_return QVariant();
            });
        web()->postMessage(QStringLiteral("SaveImageChannel"), QStringLiteral("data:image/png;base64,iVBO"));
        page.reset();
        gate->close();
        QVERIFY(navigator->messages.empty());
    }
};

// This main creates a QCoreApplication without a GUI, which is enough for timers and posted events
// because the web view, audio and navigation are fakes.
QTEST_GUILESS_MAIN(ContentPageTest)
#include "tst_content_page.moc"
