// The scripts the content viewer runs in pages, and the video page's player document,
// in the real Qt WebEngine on small fixture pages.
#include "TestHttpServer.h"
#include "WebHarness.h"

#include "viewer/PageScripts.h"

#include <QFile>
#include <QGuiApplication>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

using namespace brimble;
using namespace brimble::test;
using namespace std::chrono_literals;

namespace {
// Reads a whole fixture from the directory the test was built from, so the run does not depend on
// the working directory. A missing file ends the program through qFatal, so callers never go on
// with an empty page or clip.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(QT_TESTCASE_SOURCEDIR "/fixtures/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}
} // namespace

// One server serves the whole run, while each test opens its own WebHarness, so page state,
// console lines and media playback do not carry over between tests. The tests run a page script
// through the controller and then read the result back with small JavaScript expressions. Because
// home is declared before server, it is set up first and destroyed last.
class PageScriptsTest : public QObject {
    Q_OBJECT
    IsolatedHome home;
    // Empty until initTestCase creates it. address() dereferences it unchecked, so neither it nor
    // openPage may be used earlier.
    std::unique_ptr<TestHttpServer> server;

    // The address of a path (and query) on the server, exactly as written.
    QString address(const QString &pathAndQuery) const { return server->baseAddress() + pathAndQuery; }

    // Loads the HTML with the test server's root as its base address, so relative addresses in the
    // page resolve to the routes set up in initTestCase. With gestureNeeded false, media may start
    // without user input, which the playback tests rely on.
    std::unique_ptr<WebHarness> openPage(QSize size, const QString &html, bool gestureNeeded = true)
    {
        auto web = std::make_unique<WebHarness>(size, gestureNeeded);
        run(web->controller->loadHtmlString(html, QUrl(address(QStringLiteral("/")))));
        // Only a warning, because a video that stays unanswered can hold back the end of the load
        // although the document is already usable. The test's own checks decide whether the page
        // is good enough.
        if (!web->waitFinished())
            qWarning("page did not finish");
        return web;
    }
    // Builds the player document and opens it at 640 by 360. An empty thumbnail is allowed and
    // selects the fallback picture. The time-out is passed into the document, so a test can choose
    // how long the loading state lasts.
    std::unique_ptr<WebHarness> openPlayer(const QString &video, const QString &thumbnail,
                                           bool gestureNeeded = true,
                                           std::chrono::milliseconds timeout = kVideoLoadingTimeout)
    {
        return openPage(QSize(640, 360), _playerHtml(video, thumbnail, timeout), gestureNeeded);
    }

private slots:
    // Qt Test calls this once before the first test function. Routes are fixed here for the whole
    // run; a test that needs a failing address simply uses a path that is not registered.
    void initTestCase()
    {
        server = std::make_unique<TestHttpServer>();
        server->route("GET", QStringLiteral("/clip.webm"),
                      HttpReply::file(fixture(QStringLiteral("clip.webm")), "video/webm"));
        server->route("GET", QStringLiteral("/tone.ogg"),
                      HttpReply::file(fixture(QStringLiteral("tone.ogg")), "audio/ogg"));
        // A video that never answers.
        HttpReply stall;
        stall.held = true;
        server->route("GET", QStringLiteral("/stall"), stall);
    }

    // The rows sit on both sides of a boundary: at 768 wide nothing applies, at 769 the first rule
    // block does. Expected widths are compared as exact strings, fractions included: 676.72 is
    // 0.88 of 769, so changing a viewport means working out its expected width again.
    void learningLayout_data()
    {
        QTest::addColumn<QSize>("viewport");
        QTest::addColumn<QString>("maxWidth"); // of the lesson container
        QTest::addColumn<QString>("direction");
        QTest::newRow("768x1024: no block") << QSize(768, 1024) << "none"
                                            << "row";
        QTest::newRow("769x600: block 1") << QSize(769, 600) << "676.72px"
                                          << "row";
        QTest::newRow("800x1200: block 2 over block 1") << QSize(800, 1200) << "736px"
                                                        << "column";
    }
    void learningLayout()
    {
        QFETCH(QSize, viewport);
        QFETCH(QString, maxWidth);
        QFETCH(QString, direction);
        auto web = openPage(viewport, QString::fromUtf8(fixture(QStringLiteral("learning.html"))));
        // Confirms that the page really got the requested viewport. If the window had been given
        // another size, different rules would apply and the style checks below would be judged
        // against the wrong row.
        QCOMPARE(web->js(QStringLiteral("[innerWidth, innerHeight].join('x')")).toString(),
                 QStringLiteral("%1x%2").arg(viewport.width()).arg(viewport.height()));
        for (int i = 0; i < 3; ++i) // one style element per document, however often it runs
            run(web->controller->runJavaScript(learningLayoutScript()));
        QCOMPARE(web->js(QStringLiteral("document.querySelectorAll('#brimble-learning-responsive').length"))
                     .toInt(),
                 1);
        // Being last in the head matters: between rules of equal weight the later one wins, so the
        // added styles can override those the page has in its head.
        QCOMPARE(web->js(QStringLiteral("document.head.lastElementChild.id")).toString(),
                 QStringLiteral("brimble-learning-responsive"));

        // Reads the computed style, so the answer reflects the outcome of all the page's rules
        // together and not just the text of the added ones. The property uses its JavaScript
        // spelling, such as flexDirection.
        auto style = [&](const QString &id, const QString &property) {
            return web
                ->js(QStringLiteral("getComputedStyle(document.getElementById('%1')).%2").arg(id, property))
                .toString();
        };
        QCOMPARE(style(QStringLiteral("lesson"), QStringLiteral("maxWidth")), maxWidth);
        QCOMPARE(style(QStringLiteral("lesson"), QStringLiteral("flexDirection")), direction);
        // The carousel is excluded from the container rules.
        QCOMPARE(style(QStringLiteral("carousel"), QStringLiteral("maxWidth")), QStringLiteral("none"));
        // An expected width of "none" doubles as the mark of the row where no block applies, so
        // the grid must then be untouched as well.
        if (maxWidth == QLatin1String("none")) {
            QCOMPARE(style(QStringLiteral("track"), QStringLiteral("gridTemplateColumns")),
                     QStringLiteral("none"));
        } else {
            // The computed value lists one size per column, separated by spaces. Two spaces
            // therefore mean three columns, as in "200px 200px 200px", whatever the sizes are.
            QVERIFY(style(QStringLiteral("track"), QStringLiteral("gridTemplateColumns")).count(u' ') == 2);
            QCOMPARE(style(QStringLiteral("lesson"), QStringLiteral("alignItems")), QStringLiteral("center"));
        }

        // A new document gets its own style element.
        run(web->controller->loadHtmlString(QString::fromUtf8(fixture(QStringLiteral("learning.html"))),
                                            QUrl(address(QStringLiteral("/")))));
        // Waits for the second finished load, since openPage has already used up the first on this
        // harness.
        QVERIFY(web->waitFinished(2));
        // Zero here shows that the earlier element went away with the old document, so the one
        // counted below must come from the new run of the script.
        QCOMPARE(web->js(QStringLiteral("document.querySelectorAll('#brimble-learning-responsive').length"))
                     .toInt(),
                 0);
        run(web->controller->runJavaScript(learningLayoutScript()));
        QCOMPARE(web->js(QStringLiteral("document.querySelectorAll('#brimble-learning-responsive').length"))
                     .toInt(),
                 1);
    }

    void autoplayRefusedWithoutAGesture()
    {
        auto web = openPage(QSize(640, 360), QString::fromUtf8(fixture(QStringLiteral("media.html"))));
        run(web->controller->runJavaScript(autoplayScript()));
        // play() reports a refusal through a promise, so the messages can arrive after the script
        // has returned. One line is expected for each of the two videos.
        QVERIFY(waitUntil([&] { return web->console().size() == 2; }));
        for (const QString &line : web->console())
            QVERIFY2(line.startsWith(QLatin1String("Video autoplay failed: ")), qPrintable(line));
        // A refusal must not be worked around by muting: both videos stay unmuted at full volume,
        // giving "false,false,1" for each.
        QCOMPARE(web->js(QStringLiteral(
                             "[...document.querySelectorAll('video')].map(v => [v.muted, v.defaultMuted, "
                             "v.volume].join()).join(' ')"))
                     .toString(),
                 QStringLiteral("false,false,1 false,false,1"));
    }

    void autoplayFailureOfOneVideoLeavesTheOther()
    {
        auto web = openPage(QSize(640, 360), QString::fromUtf8(fixture(QStringLiteral("media.html"))), false);
        run(web->controller->runJavaScript(autoplayScript()));
        // paused turns false as soon as play() is called, even if nothing can be shown yet. A
        // currentTime above zero is what proves that playback is moving.
        QVERIFY(web->waitJs(QStringLiteral("!document.getElementById('first').paused && "
                                           "document.getElementById('first').currentTime > 0")));
        QVERIFY(waitUntil([&] { return web->console().size() == 1; }));
        QVERIFY(web->console().constFirst().startsWith(QLatin1String("Video autoplay failed: ")));
    }

    void muteSilencesSpeechAndMedia()
    {
        auto web = openPage(QSize(640, 360), QString::fromUtf8(fixture(QStringLiteral("media.html"))), false);
        // The sound is unmuted first so that the mute script has something to change. The closing
        // 0 gives the script a plain number as its result instead of the promise that play()
        // returns.
        web->js(QStringLiteral(
            "document.getElementById('sound').muted = false; document.getElementById('sound').play(); "
            "document.getElementById('first').play(); 0"));
        // Both must be playing before the mute script runs, otherwise finding them paused
        // afterwards would prove nothing.
        QVERIFY(web->waitJs(QStringLiteral(
            "!document.getElementById('sound').paused && !document.getElementById('first').paused")));

        run(web->controller->runJavaScript(muteScript()));
        QCOMPARE(web->js(QStringLiteral("window.speechCancelled")).toInt(), 1);
        // Yields muted, defaultMuted, volume and paused for each media element in document order.
        // A silenced element reads "true,true,0,true", and the page has three.
        const QString state =
            QStringLiteral("[...document.querySelectorAll('audio, video')].map(m => [m.muted, "
                           "m.defaultMuted, m.volume, m.paused].join()).join(' ')");
        QCOMPARE(web->js(state).toString(),
                 QStringLiteral("true,true,0,true true,true,0,true true,true,0,true"));

        // Coming back unmutes the videos only.
        run(web->controller->runJavaScript(autoplayScript()));
        QCOMPARE(
            web->js(QStringLiteral(
                        "[document.getElementById('first').volume, document.getElementById('sound').volume, "
                        "document.getElementById('sound').muted].join()"))
                .toString(),
            QStringLiteral("1,0,true"));
    }

    void scriptsLeaveAPageWithoutMediaAlone()
    {
        auto web = openPage(QSize(640, 360), QStringLiteral("<p id=p>text</p>"));
        run(web->controller->runJavaScript(muteScript()));
        run(web->controller->runJavaScript(autoplayScript()));
        // The browser writes the attribute back with quotes, which is why the expected text
        // differs from the source. Any other difference would mean that a script had altered the
        // body.
        QCOMPARE(web->js(QStringLiteral("document.body.innerHTML")).toString(),
                 QStringLiteral("<p id=\"p\">text</p>"));
        QVERIFY(web->console().isEmpty());
    }

    // The player document

    void playerDocumentEscapesItsUrls()
    {
        const QString video = address(QStringLiteral("/stall?a=1&b=<i>\"x\"</i>&c='/'"));
        // If this were inserted unescaped, the quote and bracket would close the attribute and the
        // rest would run as a script, setting window.owned. The checks below look for both signs:
        // a second script element and a defined window.owned.
        const QString thumbnail = address(QStringLiteral("/thumb.png?q=\"><script>window.owned=1</script>"));
        auto web = openPlayer(video, thumbnail);
        // getAttribute returns the value after the HTML parser has decoded it, so equality with
        // the original shows that escaping neither lost nor doubled a character.
        QCOMPARE(web->js(QStringLiteral("document.getElementById('player').getAttribute('src')")).toString(),
                 video);
        QCOMPARE(
            web->js(QStringLiteral("document.getElementById('player').getAttribute('poster')")).toString(),
            thumbnail);
        QCOMPARE(
            web->js(QStringLiteral("document.querySelector('img.thumbnail').getAttribute('src')")).toString(),
            thumbnail);
        QCOMPARE(web->js(QStringLiteral("document.scripts.length")).toInt(), 1);
        QCOMPARE(web->js(QStringLiteral("typeof window.owned")).toString(), QStringLiteral("undefined"));
        QCOMPARE(web->js(QStringLiteral("document.querySelectorAll('.thumbnail-fallback').length")).toInt(),
                 0);
        // The browser asks for the unescaped address.
        QVERIFY(waitUntil([&] {
            // The server records path and query apart, so they are joined again. Decoding the
            // percent signs is needed because the browser encodes characters such as quotes and
            // angle brackets before sending.
            for (const HttpRequestRecord &request : server->requests()) {
                const QString target =
                    request.query.isEmpty() ? request.path : request.path + u'?' + request.query;
                if (QUrl::fromPercentEncoding(target.toUtf8()) ==
                    QLatin1String("/stall?a=1&b=<i>\"x\"</i>&c='/'"))
                    return true;
            }
            return false;
        }));
    }

    void playerDocumentWithoutThumbnail()
    {
        auto web = openPlayer(address(QStringLiteral("/stall")), QString(), false);
        // A missing attribute gives null and an empty one gives empty text; both arrive here as an
        // empty string, so either form passes.
        QCOMPARE(
            web->js(QStringLiteral("document.getElementById('player').getAttribute('poster')")).toString(),
            QString());
        QCOMPARE(web->js(QStringLiteral(
                             "document.querySelectorAll('.loading-shell > .thumbnail-fallback').length"))
                     .toInt(),
                 1);
        QCOMPARE(web->js(QStringLiteral("document.querySelectorAll('img').length")).toInt(), 0);
        // Loading from the first moment: shell shown, the video with its controls, a pending time-out.
        QCOMPARE(web->js(QStringLiteral("loadingShell.classList.contains('hidden')")).toBool(), false);
        QCOMPARE(
            web->js(QStringLiteral("player.classList.contains('ready') && loadingTimer !== null")).toBool(),
            true);
        // No context menu anywhere; no download, remote playback or picture-in-picture.
        QCOMPARE(
            web->js(QStringLiteral(
                        "[player, document.body].map(t => { const e = new MouseEvent('contextmenu', "
                        "{bubbles: true, cancelable: true}); t.dispatchEvent(e); return e.defaultPrevented; "
                        "}).join()"))
                .toString(),
            QStringLiteral("true,true"));
        QCOMPARE(web->js(QStringLiteral(
                             "[player.getAttribute('controlsList'), player.disablePictureInPicture].join()"))
                     .toString(),
                 QStringLiteral("nodownload noremoteplayback,true"));
    }

    void playerTimesOutWithARetryPanel()
    {
        // Playback under way (no gesture needed here): a blocked autoplay would report a
        // pause. The stalled video holds the page's load event for a few seconds.
        auto web = openPlayer(address(QStringLiteral("/stall")), QString(), false, 8000ms);
        // Further loading states do not restart the pending time-out.
        QCOMPARE(web->js(QStringLiteral("var before = loadingTimer; showLoading(); player.dispatchEvent(new "
                                        "Event('waiting')); before === loadingTimer"))
                     .toBool(),
                 true);
        QCOMPARE(web->js(QStringLiteral("retryPanel.hidden")).toBool(), true);
        // The limit is well above the 8 second time-out, leaving room for a slow machine.
        QVERIFY(web->waitJs(QStringLiteral("!retryPanel.hidden"), 20000));
        QCOMPARE(web->js(QStringLiteral("retryMessage.textContent")).toString(),
                 QStringLiteral("Video is taking too long to load. Check your connection and retry."));
        QCOMPARE(web->js(QStringLiteral("loadingShell.classList.contains('hidden') && loadingTimer === null"))
                     .toBool(),
                 true);
        QCOMPARE(web->js(QStringLiteral("getComputedStyle(retryPanel).zIndex")).toString(),
                 QStringLiteral("4"));
    }

    void playerShowsAMediaError()
    {
        // No route is registered for this path, so the player gets no video it can play.
        auto web = openPlayer(address(QStringLiteral("/missing.webm")), QString());
        QVERIFY(web->waitJs(QStringLiteral("!retryPanel.hidden")));
        QCOMPARE(web->js(QStringLiteral("retryMessage.textContent")).toString(),
                 QStringLiteral("Video could not be played. Please try again."));
    }

    void playerPauseAndStalls()
    {
        auto web = openPlayer(address(QStringLiteral("/clip.webm")), QString());
        QVERIFY(web->waitJs(QStringLiteral("loadingShell.classList.contains('hidden')"))); // canplay
        QCOMPARE(web->js(QStringLiteral("player.paused")).toBool(),
                 true); // no gesture: autoplay did not start it
        // A stall while paused or with data buffered brings no spinner.
        QCOMPARE(web->js(QStringLiteral("player.dispatchEvent(new Event('stalled')); "
                                        "loadingShell.classList.contains('hidden') && loadingTimer === null"))
                     .toBool(),
                 true);
        // showLoading() first brings up the shell and its timer, so the pause event has something
        // to clear. dispatchEvent runs the handlers before it returns, so the same script can read
        // the result.
        QCOMPARE(web->js(QStringLiteral("showLoading(); player.dispatchEvent(new Event('pause')); "
                                        "loadingShell.classList.contains('hidden') && loadingTimer === null"))
                     .toBool(),
                 true);
    }

    void aTapAnywhereStartsAVideoWaitingForAGesture()
    {
        auto web = openPlayer(address(QStringLiteral("/clip.webm")), QString());
        // The video must be ready and still paused before the click, so that the click is what
        // starts it.
        QVERIFY(web->waitJs(QStringLiteral("loadingShell.classList.contains('hidden') && player.paused")));
        // Away from the native controls at the bottom.
        QTest::mouseClick(web->window.get(), Qt::LeftButton, {}, QPoint(200, 90));
        QVERIFY(web->waitJs(QStringLiteral("hasPlayed")));
    }

    void retryResumesClampedToTheEnd()
    {
        auto web = openPlayer(address(QStringLiteral("/clip.webm")), QString(), false);
        QVERIFY(web->waitJs(QStringLiteral("player.ended"), 20000)); // autoplay without a gesture policy
        // The listener is added before the retry so the event cannot be missed, and it keeps only
        // the first seek, the one made by resuming.
        web->js(QStringLiteral("window.seekedAt = null; player.addEventListener('seeked', function () { "
                               "if (window.seekedAt === null) window.seekedAt = player.currentTime; }); 0"));
        web->js(QStringLiteral("document.getElementById('retryButton').click(); 0"));
        QVERIFY(web->waitJs(QStringLiteral("window.seekedAt !== null")));
        const double duration = web->js(QStringLiteral("player.duration")).toDouble();
        // At the end the position equals the duration, and resuming there would end at once. The
        // retry goes back to 0.1 seconds before it: for a 3 second clip, 2.9. The tolerance of
        // 0.05 is smaller than that step, so an unclamped seek to 3 would fail.
        QVERIFY(qAbs(web->js(QStringLiteral("window.seekedAt")).toDouble() - (duration - 0.1)) < 0.05);
        // The saved position is cleared once it has been used.
        QCOMPARE(web->js(QStringLiteral("resumePosition")).toDouble(), 0.0);
    }

    // The position is still zero because playback has not begun, while resumePosition holds 1.25
    // as if left by an earlier attempt. Retrying must seek to 1.25 and not overwrite it with zero.
    void retryBeforePlaybackKeepsTheEarlierPosition()
    {
        auto web = openPlayer(address(QStringLiteral("/clip.webm")), QString());
        // From this state on the duration is known, which the limit on the resume position depends
        // on.
        QVERIFY(web->waitJs(QStringLiteral("player.readyState >= 1")));
        web->js(QStringLiteral(
            "resumePosition = 1.25; window.seekedAt = null; player.addEventListener('seeked', function () "
            "{ if (window.seekedAt === null) window.seekedAt = player.currentTime; }); 0"));
        web->js(QStringLiteral("document.getElementById('retryButton').click(); 0"));
        QVERIFY(web->waitJs(QStringLiteral("window.seekedAt !== null")));
        QVERIFY(qAbs(web->js(QStringLiteral("window.seekedAt")).toDouble() - 1.25) < 0.05);
    }

    void playerMuteScriptSilencesThePlayer()
    {
        auto web = openPlayer(address(QStringLiteral("/clip.webm")), QString(), false);
        // Waits for playback, so that the final paused value shows the script's effect.
        QVERIFY(web->waitJs(QStringLiteral("!player.paused")));
        run(web->controller->runJavaScript(playerMuteScript()));
        QCOMPARE(web->js(QStringLiteral(
                             "[player.muted, player.defaultMuted, player.volume, player.paused].join()"))
                     .toString(),
                 QStringLiteral("true,true,0,true"));
    }
};

// A main of its own is needed because Qt WebEngine has to be initialized before the application
// object exists.
int main(int argc, char **argv)
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    // Declared after the application, so the test and the server it owns are destroyed before it.
    PageScriptsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_scripts.moc"
