// The Qt WebEngine web view controller in the real engine: channels from every frame,
// page events, script errors, and confinement of file reads to the granted folder.
#include "WebHarness.h"

#include "platform/PlatformErrors.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

using namespace brimble;
using namespace brimble::test;

namespace {
// Creates the parent folders first, since opening a QFile for writing does not. The file is closed
// and flushed when it goes out of scope on return, so a page loaded next reads the full content.
// By default a failed QVERIFY here marks the test as failed but returns only from this helper; the
// calling test runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}
// Collects the lines of the web view's log category.
QStringList webLog;
// Set by initTestCase, called by collectWebLog to pass messages on, and put back by
// cleanupTestCase. A message logged after installation but before the assignment finds it null,
// hence the check before the call.
QtMessageHandler previousHandler = nullptr;
void collectWebLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category can be null and is tested before the comparison. The match is exact, so a
    // subcategory would not be collected. The list is never emptied and grows across tests, which
    // is why tests that expect a refusal compare counts before and after instead of looking for a
    // line.
    if (context.category && QLatin1String(context.category) == QLatin1String("brimble.web"))
        webLog << message;
    // Collected lines are forwarded too, so the test output still shows them.
    if (previousHandler)
        previousHandler(type, context, message);
}

void writePng(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(4, 4, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, so it is filled before saving. The format follows
    // from the file suffix.
    image.fill(Qt::red);
    QVERIFY(image.save(path));
}
} // namespace

// QTest runs the private slots in order of declaration. A test that needs files or a page makes
// its own, and declares the folder before the harness: destruction runs in reverse, so the files
// outlast the view reading them. The log list and the home are shared by all tests.
class WebViewTest : public QObject {
    Q_OBJECT
    IsolatedHome home;

private slots:
    void initTestCase() { previousHandler = qInstallMessageHandler(collectWebLog); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void channelsReachEveryFrameButNotTheTransport()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("content/pack/index.html")),
                  "<!DOCTYPE html><html><head><script>\n"
                  "SpeakWordChannel.postMessage('from top');\n"
                  "window.transportVisible = typeof qt !== 'undefined';\n"
                  "</script></head><body><iframe src=\"frame.html\"></iframe></body></html>");
        writeFile(dir.filePath(QStringLiteral("content/pack/frame.html")),
                  "<!DOCTYPE html><html><head><script>\n"
                  "SaveImageChannel.postMessage(42);\n"
                  "VideoPlayerChannel.postMessage(JSON.stringify({videoUrl: 'https://h/v.mp4'}));\n"
                  "</script></head><body>frame</body></html>");

        WebHarness web(QSize(800, 600));
        QStringList received;
        for (const char *name : {"SpeakWordChannel", "VideoPlayerChannel", "SaveImageChannel"}) {
            // Captured by value below, because the string is gone when this pass of the loop ends
            // while the callback runs later, on a message from the page.
            const QString channel = QLatin1String(name);
            web.controller->addJavaScriptChannel(channel, [&received, channel](const QString &text) {
                received << channel + QStringLiteral(": ") + text;
            });
        }
        run(web.controller->loadFile(dir.filePath(QStringLiteral("content/pack/index.html")),
                                     dir.filePath(QStringLiteral("content"))));
        QVERIFY(web.waitFinished());
        // Messages may arrive after the load has finished, so the count is awaited separately. The
        // order is fixed by the page: its head script posts before the parser reaches the iframe,
        // whose own script then posts two more. The number 42 arrives as the text "42".
        QVERIFY(waitUntil([&] { return received.size() == 3; }));
        QCOMPARE(
            received,
            QStringList({QStringLiteral("SpeakWordChannel: from top"), QStringLiteral("SaveImageChannel: 42"),
                         QStringLiteral("VideoPlayerChannel: {\"videoUrl\":\"https://h/v.mp4\"}")}));
        // Qt's web channel transport hangs on a global named qt. The page noted in its head script
        // whether it could see one, so this covers the earliest moment a page script runs.
        QCOMPARE(web.js(QStringLiteral("window.transportVisible")).toBool(), false);
        QCOMPARE(web.js(QStringLiteral("typeof SpeakWordChannel.postMessage")).toString(),
                 QStringLiteral("function"));

        // A new document gets the channels again, from its start.
        received.clear();
        // The former frame is now loaded as the top document, so only its own two messages are
        // expected.
        run(web.controller->loadRequest(
            QUrl::fromLocalFile(dir.filePath(QStringLiteral("content/pack/frame.html")))));
        QVERIFY(waitUntil([&] { return received.size() == 2; }));
    }

    void pageEventsAndNavigationRequests()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("c/p/index.html")),
                  "<a id=\"next\" href=\"next.html\">next</a>");
        writeFile(dir.filePath(QStringLiteral("c/p/next.html")), "next");
        WebHarness web(QSize(400, 300));
        QStringList asked;
        bool allow = false;
        // The callback reads allow by reference at each request, so flipping the variable later
        // changes the answer without registering again.
        web.followPages({.onNavigationRequest =
                             [&](const NavigationRequest &request) {
                                 asked << request.url;
                                 return allow ? NavigationDecision::Navigate : NavigationDecision::Prevent;
                             },
                         .onPageStarted = {},
                         .onPageFinished = {}});
        allow = true;
        run(web.controller->loadFile(dir.filePath(QStringLiteral("c/p/index.html")),
                                     dir.filePath(QStringLiteral("c"))));
        QVERIFY(web.waitFinished());
        // The reported addresses are compared as strings, so the expected one must be
        // percent-encoded in the same way.
        const QString entry =
            QUrl::fromLocalFile(dir.filePath(QStringLiteral("c/p/index.html"))).toString(QUrl::FullyEncoded);
        QCOMPARE(web.started, QStringList{entry});
        QCOMPARE(web.finished, QStringList{entry});
        QCOMPARE(run(web.controller->currentUrl()).value(), QUrl(entry));

        allow = false; // a refused link leaves the page where it is, and reports nothing
        web.js(QStringLiteral("document.getElementById('next').click()"));
        // The first request was the loadFile above, the second is this click.
        QVERIFY(waitUntil([&] { return asked.size() == 2; }));
        // Waiting for the load to settle gives a stray started or finished event time to show up
        // before the lists are checked.
        QVERIFY(waitUntil([&] { return !web.view->property("loading").toBool(); }));
        QCOMPARE(web.started, QStringList{entry});
        QCOMPARE(web.finished.size(), 1);
        allow = true;
        web.js(QStringLiteral("document.getElementById('next').click()"));
        // The argument is a running total: one finish from the entry page and one from this link.
        QVERIFY(web.waitFinished(2));
        QVERIFY(web.finished.last().endsWith(QLatin1String("/c/p/next.html")));
        QCOMPARE(web.started.size(), 2);
        QCOMPARE(web.started.last(), web.finished.last());
        // The second click was made on the entry page (the next page has no such link),
        // and only it led anywhere.
        QCOMPARE(asked.size(), 3);
        QCOMPARE(web.finished.size(), 2);
    }

    void scriptErrorsArePlatformErrors()
    {
        WebHarness web(QSize(400, 300));
        run(web.controller->loadHtmlString(QStringLiteral("<p>hi</p>"),
                                           QUrl(QStringLiteral("http://127.0.0.1:9/"))));
        QVERIFY(web.waitFinished());
        // This call hands back no value to check, so its effect is read back through a global.
        run(web.controller->runJavaScript(QStringLiteral("window.ran = 1;")));
        QCOMPARE(web.js(QStringLiteral("window.ran")).toInt(), 1);
        // The value of a script is that of its last expression, here 20 + 22.
        QCOMPARE(web.js(QStringLiteral("var a = 20; a + 22")).toInt(), 42);
        QVERIFY_THROWS_EXCEPTION(
            PlatformException, run(web.controller->runJavaScript(QStringLiteral("throw new Error('boom')"))));
        // A syntax error stops the script before any of it runs, unlike the throw above, yet it
        // must surface as the same exception type.
        QVERIFY_THROWS_EXCEPTION(
            PlatformException, run(web.controller->runJavaScript(QStringLiteral("this is not javascript"))));
        QVERIFY_THROWS_EXCEPTION(PlatformException, web.js(QStringLiteral("undefinedFunction()")));
    }

    void fileReadsStayInsideTheGrantedFolder()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("content"));
        writeFile(root + QStringLiteral("/shared/inside.txt"), "INSIDE");
        writePng(root + QStringLiteral("/shared/inside.png"));
        writeFile(dir.filePath(QStringLiteral("secret.txt")), "SECRET");
        writePng(dir.filePath(QStringLiteral("secret.png")));
        // A plain prefix comparison would let this through, as "content-old" begins with
        // "content".
        writeFile(dir.filePath(QStringLiteral("content-old/old.txt")), "OLD"); // a sibling sharing the prefix
        writePng(dir.filePath(QStringLiteral("content-old/old.png")));
        // Neither link nor copy creates folders, so this has to come first.
        QDir().mkpath(root + QStringLiteral("/pack"));
        // The link's own path lies inside the granted folder while its target lies outside, so
        // only a check on the resolved path can refuse it.
        QFile::link(dir.filePath(QStringLiteral("secret.txt")), root + QStringLiteral("/pack/link.txt"));
        QFile::link(dir.filePath(QStringLiteral("secret.png")), root + QStringLiteral("/pack/link.png"));
        QFile::copy(QFINDTESTDATA("fixtures/confinement.html"), root + QStringLiteral("/pack/index.html"));

        WebHarness web(QSize(400, 300));
        run(web.controller->loadFile(root + QStringLiteral("/pack/index.html"), root));
        QVERIFY(web.waitFinished());
        // The page fills in its results after loading. It must start them as null: an undefined
        // value would already satisfy this condition.
        QVERIFY(web.waitJs(QStringLiteral("window.results !== null")));
        const QVariantMap results = web.js(QStringLiteral("window.results")).toMap();
        // Each entry holds four words, one per attempt at reading the same target. The third
        // reports "loaded" instead of text.
        QCOMPARE(results.value(QStringLiteral("inside")).toString(),
                 QStringLiteral("INSIDE INSIDE loaded INSIDE"));
        QCOMPARE(results.value(QStringLiteral("outside")).toString(),
                 QStringLiteral("blocked blocked blocked blocked"));
        QCOMPARE(results.value(QStringLiteral("sibling")).toString(),
                 QStringLiteral("blocked blocked blocked blocked"));
        QCOMPARE(results.value(QStringLiteral("link")).toString(),
                 QStringLiteral("blocked blocked blocked blocked"));

        // Navigating the page itself out of the folder is refused too.
        const qsizetype refusals = webLog.filter(QStringLiteral("Navigation refused")).size();
        run(web.controller->loadRequest(QUrl::fromLocalFile(dir.filePath(QStringLiteral("secret.txt")))));
        QVERIFY(
            waitUntil([&] { return webLog.filter(QStringLiteral("Navigation refused")).size() > refusals; }));
        QVERIFY(!web.js(QStringLiteral("document.body ? document.body.textContent : ''"))
                     .toString()
                     .contains(QLatin1String("SECRET")));
    }

    void pagesNeverStrandTheChild()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("secret.html")), "SECRET");
        // From c/p, two steps up lead to the temporary folder itself, so the first link points
        // beside the granted folder c. The third names a file that is never written.
        writeFile(dir.filePath(QStringLiteral("c/p/index.html")),
                  "<body>MENU<a id=\"out\" href=\"../../secret.html\">out</a>"
                  "<a id=\"web\" href=\"http://127.0.0.1:9/lesson\">web</a>"
                  "<a id=\"missing\" href=\"missing.html\">missing</a>"
                  "<a id=\"next\" href=\"next.html\">next</a></body>");
        writeFile(dir.filePath(QStringLiteral("c/p/next.html")), "<body>NEXT</body>");
        WebHarness web(QSize(400, 300));
        run(web.controller->loadFile(dir.filePath(QStringLiteral("c/p/index.html")),
                                     dir.filePath(QStringLiteral("c"))));
        QVERIFY(web.waitFinished());
        const QUrl menu = run(web.controller->currentUrl()).value();

        // A file outside the granted folder, the network, a missing page: refused, and the
        // child stays on the page with its way back.
        for (const char *link : {"out", "web", "missing"}) {
            // Counted before the click; a refusal logged before the count was taken would leave
            // the wait below with nothing new to see.
            const qsizetype refusals = webLog.filter(QStringLiteral("Navigation refused")).size();
            web.js(QStringLiteral("document.getElementById('%1').click()").arg(QLatin1String(link)));
            QVERIFY(waitUntil(
                [&] { return webLog.filter(QStringLiteral("Navigation refused")).size() > refusals; }));
            QVERIFY(waitUntil([&] { return !web.view->property("loading").toBool(); }));
            QCOMPARE(run(web.controller->currentUrl()).value(), menu);
            // The text of the body also includes the link labels, so only its first four letters
            // are compared.
            QCOMPARE(web.js(QStringLiteral("document.body.textContent.slice(0, 4)")).toString(),
                     QStringLiteral("MENU"));
        }
        // The engine begins a load for each refused address; none is a page change.
        QCOMPARE(web.started.size(), 1);
        QCOMPARE(web.finished.size(), 1);
        // Everything else goes on as before.
        web.js(QStringLiteral("document.getElementById('next').click()"));
        QVERIFY(web.waitFinished(2));
        QVERIFY(web.finished.last().endsWith(QLatin1String("/c/p/next.html")));
        QCOMPARE(web.started.size(), 2);
        QCOMPARE(web.started.last(), web.finished.last());
    }

    void aMissingEntryLeavesTheViewBlank()
    {
        QTemporaryDir dir;
        // The folder exists but stays empty, so only the entry file is absent.
        QDir().mkpath(dir.filePath(QStringLiteral("c/p")));
        WebHarness web(QSize(400, 300));
        const qsizetype refusals = webLog.filter(QStringLiteral("Navigation refused")).size();
        run(web.controller->loadFile(dir.filePath(QStringLiteral("c/p/index.html")),
                                     dir.filePath(QStringLiteral("c"))));
        // Refused up front, or failed without the engine's error page: either way blank.
        QVERIFY(waitUntil([&] {
            return webLog.filter(QStringLiteral("Navigation refused")).size() > refusals ||
                   !web.finished.isEmpty();
        }));
        // A document without a body and one with an empty body both give an empty string, which
        // equals a null QString in this comparison.
        QCOMPARE(web.js(QStringLiteral("document.body ? document.body.textContent : ''")).toString(),
                 QString());
    }

    void failedLoadsShowNoErrorPage()
    {
        WebHarness web(QSize(400, 300));
        // Relies on nothing answering at this loopback port, so the load fails without needing a
        // network.
        run(web.controller->loadRequest(QUrl(QStringLiteral("http://127.0.0.1:9/nothing-here"))));
        // A failed load must still be reported as finished, or this wait would time out.
        QVERIFY(web.waitFinished());
        QCOMPARE(web.js(QStringLiteral("document.body ? document.body.textContent.trim() : ''")).toString(),
                 QString());
    }

    void pageConsoleReachesTheLog()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("c/p/index.html")), "<!DOCTYPE html>\n<html><body>\n<script>\n"
                                                                  "console.error('lesson broke', 42);\n"
                                                                  "console.warn('odd picture');\n"
                                                                  "</script></body></html>");
        WebHarness web(QSize(400, 300));
        run(web.controller->loadFile(dir.filePath(QStringLiteral("c/p/index.html")),
                                     dir.filePath(QStringLiteral("c"))));
        QVERIFY(web.waitFinished());
        // The warning is logged after the error, so once it is here the error line is too.
        QVERIFY(waitUntil([&] { return !webLog.filter(QStringLiteral("odd picture")).isEmpty(); }));
        // With no match, value(0) gives an empty string, and the checks below fail with a message
        // instead of an out-of-range access.
        const QString error = webLog.filter(QStringLiteral("lesson broke")).value(0);
        QVERIFY2(error.startsWith(QLatin1String("Page console error: lesson broke 42")), qPrintable(error));
        QVERIFY2(error.endsWith(QLatin1String("/c/p/index.html:4)")), qPrintable(error));
        QVERIFY(webLog.filter(QStringLiteral("odd picture"))
                    .value(0)
                    .startsWith(QLatin1String("Page console warning:")));
    }

    void policyComparesRealPaths()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("root/a.txt")), "a");
        writeFile(dir.filePath(QStringLiteral("root-old/b.txt")), "b");
        QFile::link(dir.filePath(QStringLiteral("root")), dir.filePath(QStringLiteral("alias")));
        FileAccessPolicy policy;
        // Only its address matters: it is the key under which the folder is granted and later
        // revoked.
        int owner = 0;
        // Before a grant, even an existing file is refused.
        QVERIFY(!policy.allows(QUrl::fromLocalFile(dir.filePath(QStringLiteral("root/a.txt")))));
        policy.grant(&owner, dir.filePath(QStringLiteral("alias"))); // granted through a link
        QVERIFY(policy.allows(QUrl::fromLocalFile(dir.filePath(QStringLiteral("root/a.txt")))));
        QVERIFY(policy.allows(QUrl::fromLocalFile(dir.filePath(QStringLiteral("alias/a.txt")))));
        QVERIFY(!policy.allows(QUrl::fromLocalFile(dir.filePath(QStringLiteral("root-old/b.txt")))));
        // The granted folder itself is not readable, only files within it.
        QVERIFY(!policy.allows(QUrl::fromLocalFile(dir.filePath(QStringLiteral("root")))));
        // The text of this path starts inside root, but the ".." step leads to the sibling folder.
        QVERIFY(!policy.allows(QUrl::fromLocalFile(dir.filePath(QStringLiteral("root/../root-old/b.txt")))));
        QVERIFY(!policy.allows(QUrl::fromLocalFile(dir.filePath(QStringLiteral("root/missing.txt")))));
        // Addresses that are not local files pass, whatever has been granted.
        QVERIFY(policy.allows(QUrl(QStringLiteral("https://example.com/a.png"))));
        policy.revoke(&owner);
        QVERIFY(!policy.allows(QUrl::fromLocalFile(dir.filePath(QStringLiteral("root/a.txt")))));
    }
};

int main(int argc, char **argv)
{
    // Has to run before the application object is created, because it sets up the OpenGL context
    // sharing that WebEngine needs.
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    WebViewTest test;
    // The exit code is the number of failed tests, so zero means success.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_web_view.moc"
