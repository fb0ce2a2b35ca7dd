// The video page on a fake web view, and the player document as text.
#include "FakeWebView.h"
#include "Fakes.h"
#include "TestSupport.h"

#include "base/AppConfig.h"
#include "platform/PlatformServices.h"
#include "viewer/PageScripts.h"
#include "viewer/VideoPlayerPage.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace brimble;
using namespace brimble::test;

// Each test starts from fresh fakes registered by init(), and openPage() gives the page one of
// their web view controllers. The controller runs no engine but records what the page asks of it,
// so a test acts on the page or on the fake system UI and then compares the recorded calls,
// scripts and events.
class VideoPageTest : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeSystemUi> systemUi;
    std::shared_ptr<FakeNavigator> navigator;
    // Makes the fake controllers. Its scriptLog is kept apart from a single controller, so a test
    // can still read it after the page has been destroyed.
    std::shared_ptr<FakeWebViews> webViews;

    // The addresses and the fake web view must be in place before create(), because create() loads
    // the player document straight away: callers look at the recorded calls with no wait in
    // between.
    std::unique_ptr<VideoPlayerPage> openPage(const QString &video, const QString &thumbnail)
    {
        auto page = std::make_unique<VideoPlayerPage>();
        page->setVideoUrl(video);
        page->setThumbnailUrl(thumbnail);
        webViews->attach(*page);
        page->create();
        return page;
    }

private slots:
    // The service registry is shared by the whole process, so it is emptied before the fakes go
    // in. The server address is set again for each test because some tests below replace it.
    void init()
    {
        PlatformServices::instance().reset();
        systemUi = std::make_shared<FakeSystemUi>();
        PlatformServices::instance().set<SystemUi>(systemUi);
        navigator = std::make_shared<FakeNavigator>();
        PlatformServices::instance().set<Navigator>(navigator);
        webViews = std::make_shared<FakeWebViews>();
        qputenv("BRIMBLE_CONTENT_SERVER", "https://content.example.org/");
    }
    // Gives queued events a turn of the event loop while the fakes are still registered, and only
    // then drops them.
    void cleanup()
    {
        QTest::qWait(1);
        PlatformServices::instance().reset();
    }

    void creationLoadsThePlayerDocument()
    {
        auto page = openPage(QStringLiteral("https://cdn.example.org/v.mp4"), QString());
        FakeWebViewController *web = webViews->last();
        // The list fixes the order too: script mode and background colour are set before the
        // document is loaded, so the load is the last call.
        QCOMPARE(web->calls, QStringList({QStringLiteral("setJavaScriptMode unrestricted"),
                                          QStringLiteral("setBackgroundColor #000000"),
                                          QStringLiteral("loadHtmlString https://content.example.org/")}));
        QCOMPARE(web->html, _playerHtml(QStringLiteral("https://cdn.example.org/v.mp4"), QString()));
        // The page registers no script channel and no page-finished callback, so the player
        // document has nothing to call back into.
        QVERIFY(web->channelNames.isEmpty());
        QVERIFY(!web->delegate.onPageFinished);
        QVERIFY(systemUi->immersiveCalls >= 1);
        QCOMPARE(page->backButtonLabel(), QStringLiteral("Back to songs"));
    }

    // A network server's root is its origin, and the page reads nothing on disk; a
    // folder is its own root, and the page reads its media folder alone.
    void baseAddressIsTheServersRoot_data()
    {
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("readAccess");
        QTest::newRow("host") << QByteArray("https://content.example.org") << "https://content.example.org/"
                              << "";
        QTest::newRow("port kept") << QByteArray("http://127.0.0.1:8787") << "http://127.0.0.1:8787/"
                                   << "";
        QTest::newRow("path dropped")
            << QByteArray("https://example.org/brimble/api/") << "https://example.org/"
            << "";
        QTest::newRow("query dropped") << QByteArray("https://example.org/x?y=1#z") << "https://example.org/"
                                       << "";
        // Both folder rows end in this media folder. The rows differ only in spelling: a plain
        // path with a closing slash, and a file URL with %20 for the space and no closing slash.
        const QString media = QStringLiteral("/media/usb/My Stick/resource/brimbleeduction/assets/media");
        QTest::newRow("folder path") << QByteArray("/media/usb/My Stick/") << "file:///media/usb/My Stick/"
                                     << media;
        QTest::newRow("folder URL") << QByteArray("file:///media/usb/My%20Stick")
                                    << "file:///media/usb/My Stick/" << media;
    }
    void baseAddressIsTheServersRoot()
    {
        QFETCH(QByteArray, server);
        QFETCH(QString, base);
        QFETCH(QString, readAccess);
        // Replaces the address from init(), and has to happen before the page is opened.
        qputenv("BRIMBLE_CONTENT_SERVER", server);
        // ignoreMessage() also makes the warning compulsory: the test fails if a folder row never
        // logs it. Network rows have an empty readAccess and expect no such message.
        if (!readAccess.isEmpty()) // no such folder here
            QTest::ignoreMessage(
                QtWarningMsg, qPrintable(QStringLiteral("Videos cannot play: the content server folder has "
                                                        "no media folder ") +
                                         readAccess));
        auto page = openPage(QStringLiteral("https://cdn.example.org/v.mp4"), QString());
        QCOMPARE(webViews->last()->calls.last(),
                 (QStringList{QStringLiteral("loadHtmlString"), base, readAccess}.join(u' ').trimmed()));
        QCOMPARE(webViews->last()->htmlBaseUrl.toString(), base);
    }

    void aFolderWithItsMediaNeedsNoWarning()
    {
        QTemporaryDir server;
        QVERIFY(QDir().mkpath(server.path() + QLatin1String(kContentServerMediaPath)));
        qputenv("BRIMBLE_CONTENT_SERVER", server.path().toUtf8());
        // Turns a matching warning into a failure, so it has to be set before the page opens and
        // looks for the folder.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("no media folder")));
        auto page = openPage(QStringLiteral("file:///x/v.mp4"), QString());
        QCOMPARE(webViews->last()->htmlBaseUrl, QUrl::fromLocalFile(server.path() + u'/'));
    }

    void lifecycleAndClosing()
    {
        auto page = openPage(QStringLiteral("https://cdn.example.org/v.mp4"), QString());
        FakeWebViewController *web = webViews->last();
        systemUi->changeState(AppLifecycleState::Inactive);
        QCOMPARE(web->scripts, QStringList{playerMuteScript()});
        // Noted before the resume, since opening the page has already asked for fullscreen at
        // least once. Only the growth shows that resuming asks again.
        const int fullscreenBefore = systemUi->immersiveCalls;
        systemUi->changeState(AppLifecycleState::Resumed); // neither resumes nor unmutes
        QCOMPARE(web->scripts, QStringList{playerMuteScript()});
        QVERIFY(systemUi->immersiveCalls > fullscreenBefore);

        web->scriptsFail = true; // a web view error is ignored
        // Emptied so that the one script expected below can only come from the page's destruction.
        webViews->scriptLog->clear();
        page.reset();
        QCOMPARE(*webViews->scriptLog, QStringList{playerMuteScript()});
        // If the destroyed page were still listening, this change would add a second mute script
        // to the log.
        systemUi->changeState(AppLifecycleState::Paused); // no longer observed
        QCOMPARE(*webViews->scriptLog, QStringList{playerMuteScript()});
    }

    void backButtonGoesHome()
    {
        auto page = openPage(QStringLiteral("https://cdn.example.org/v.mp4"), QString());
        page->handleBackButtonTap();
        QCOMPARE(navigator->events, QStringList{QStringLiteral("popUntilFirst")});
    }

    void htmlEscape()
    {
        // Covers the seven replaced characters in one string. The ampersand must not be replaced
        // after the others, or "<" would become "&lt;" and then "&amp;lt;".
        QCOMPARE(_htmlEscape(QStringLiteral("a&b\"c'd<e>f/g")),
                 QStringLiteral("a&amp;b&quot;c&#39;d&lt;e&gt;f&#47;g"));
        // Text that looks escaped already is escaped once more, so an address is shown exactly as
        // it was given.
        QCOMPARE(_htmlEscape(QStringLiteral("&amp;")), QStringLiteral("&amp;amp;"));
    }

    void playerDocumentHoldsOnlyEscapedUrls()
    {
        const QString video = QStringLiteral("https://h/v.mp4?a=1&b=\"x'\"<script>alert(1)</script>");
        const QString thumb = QStringLiteral("https://h/t.jpg?x=<b>&y='1'");
        const QString html = _playerHtml(video, thumb);
        QVERIFY(!html.contains(video));
        QVERIFY(!html.contains(QStringLiteral("<script>alert")));
        // Looks for the escaped addresses inside their quoted attributes, where a bare quote would
        // end the value early.
        QVERIFY(html.contains(
            QStringLiteral("src=\"%1\" poster=\"%2\"").arg(_htmlEscape(video), _htmlEscape(thumb))));
        QVERIFY(html.contains(
            QStringLiteral("<img class=\"thumbnail\" src=\"%1\" alt=\"\">").arg(_htmlEscape(thumb))));
        QVERIFY(!html.contains(QStringLiteral("thumbnail-fallback\"></div>")));

        // Without a thumbnail the poster attribute stays but is empty, and a plain div stands in
        // for the picture, so no img element is left with an empty source.
        const QString bare = _playerHtml(QStringLiteral("https://h/v.mp4"), QString());
        QVERIFY(bare.contains(QStringLiteral("poster=\"\"")));
        QVERIFY(bare.contains(QStringLiteral("<div class=\"thumbnail-fallback\"></div>")));
        QVERIFY(!bare.contains(QStringLiteral("<img")));
        QVERIFY(bare.contains(QStringLiteral("var loadingTimeoutMs = 15000;")));
    }
};

// Runs without a GUI application, which is enough because the page is tested as a plain object
// with no window.
QTEST_GUILESS_MAIN(VideoPageTest)
#include "tst_video_page.moc"
