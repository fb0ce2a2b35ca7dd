// Loads every HTML page of every sample pack from a copy of the pack sources, in the
// real Qt WebEngine, with the app's three page channels stubbed, and fails on any
// script error, any file the page asks for that is not there, any request that
// leaves the machine, anything placed where the app draws its back button on menu
// pages, and, at both of the app's usual sizes, clipped text, overlapping controls and
// text too faint to read (layout_checks.js). A few scripted taps check that the
// activities talk to the app as they should (a spoken word, a video, a saved picture),
// and a song plays from a content server at a port of its own.
#include "FakeWebView.h"
#include "Fakes.h"

#include "platform/PlatformServices.h"
#include "viewer/FlashcardsWebViewPage.h"
#include "viewer/PageScripts.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWebEngineProfile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineUrlRequestInterceptor>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

using namespace brimble;
using namespace brimble::test;
using namespace std::chrono_literals;

namespace {

// Where the content server keeps the media, relative to its base address.
constexpr char mediaBase[] = "resource/brimbleeduction/assets/media/";
constexpr int loadLimitMs = 15000;
constexpr int settleMs = 400; // time for a page's start-up scripts (font loading, first round)

// Stand-ins for the channels the app offers: every message is kept for the test.
constexpr char channelStubs[] = R"JS(
(function () {
  window.__brimbleMessages = [];
  ['SpeakWordChannel', 'VideoPlayerChannel', 'SaveImageChannel'].forEach(function (name) {
    window[name] = { postMessage: function (text) { window.__brimbleMessages.push([name, String(text)]); } };
  });
})();
)JS";

// Records every request of the pages: file requests must name existing files inside
// the copy of the packs, and nothing may go to the network.
class RequestCheck : public QWebEngineUrlRequestInterceptor {
public:
    explicit RequestCheck(QString root) : _root(std::move(root)) {}
    QStringList problems;
    QUrl server; // requests to this origin are the test's own content server

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        if (url.scheme() == QLatin1String("data") || url.scheme() == QLatin1String("blob"))
            return;
        if (url.isLocalFile()) {
            const QString path = url.toLocalFile();
            if (!path.startsWith(_root + QLatin1Char('/')))
                problems << QStringLiteral("outside the packs: ") + path;
            else if (!QFileInfo(path).isFile())
                problems << QStringLiteral("missing: ") + path.mid(_root.size() + 1);
            return;
        }
        if (!server.isEmpty() && url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery) == server)
            return;
        problems << QStringLiteral("network request: ") + url.toString();
        info.block(true);
    }

private:
    QString _root;
};

// What the view reports back: console errors and the results of scripts.
class PageSink : public QObject {
    Q_OBJECT
public:
    QStringList errors;
    QList<QPair<QUrl, bool>> finished; // loads that ended, and whether they succeeded
    QVariant lastResult;
    int results = 0;

    Q_INVOKABLE void console(int level, const QString &message, int line, const QString &source)
    {
        if (level == errorLevel)
            errors << QStringLiteral("%1 (%2:%3)").arg(message, QFileInfo(source).fileName()).arg(line);
    }
    Q_INVOKABLE void loaded(int status, const QUrl &url)
    {
        if (status == succeeded || status == failed)
            finished << qMakePair(url, status == succeeded);
    }
    Q_INVOKABLE void result(const QVariant &value)
    {
        lastResult = value;
        ++results;
    }

private:
    static constexpr int errorLevel = 2; // WebEngineView.ErrorMessageLevel
    static constexpr int succeeded = 2;  // WebEngineView.LoadSucceededStatus
    static constexpr int failed = 3;     // WebEngineView.LoadFailedStatus
};

// A window of a common laptop size, so that layout and taps are as on a screen.
constexpr char viewQml[] = R"QML(
import QtQuick
import QtWebEngine
WebEngineView {
    width: 1280; height: 720
    onJavaScriptConsoleMessage: (level, message, line, source) => sink.console(level, message, line, source)
    onLoadingChanged: (info) => sink.loaded(info.status, info.url)
    function evaluate(script) { runJavaScript(script, function (value) { sink.result(value) }) }
    function showHtml(html, base) { loadHtml(html, base) }
    Component.onCompleted: {
        var stubs = WebEngine.script()
        stubs.name = "channels"
        stubs.injectionPoint = WebEngineScript.DocumentCreation
        stubs.worldId = WebEngineScript.MainWorld
        stubs.sourceCode = channelStubs
        userScripts.insert(stubs)
    }
}
)QML";

// Runs the event loop without pausing: the web engine moves one step per event it
// posts, so the short sleeps of QTest::qWaitFor would make every page load take seconds.
template <typename Condition> bool waitFor(Condition condition, int limitMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void pump(int milliseconds)
{
    waitFor([] { return false; }, milliseconds);
}

bool isMenuPage(const QString &relative)
{
    return relative.endsWith(QLatin1String("/index.html")) ||
           relative == QLatin1String("songs/songs_eng.html") ||
           relative == QLatin1String("songs/songs_mm.html") ||
           relative == QLatin1String("stories/story_list.html");
}

bool copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + source.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        if (!QFile::copy(source, target))
            return false;
    }
    return true;
}

} // namespace

class ContentPagesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pageLoadsCleanly_data();
    void pageLoadsCleanly();
    void layoutChecksFindFaults_data();
    void layoutChecksFindFaults();
    void packListNamesEveryPack();
    void flashcardSaysItsWord();
    void videoTilesOpenServedVideos_data();
    void videoTilesOpenServedVideos();
    void songPlaysFromTheServerAtAnyPort();
    void colouringFillsAndSavesPng();
    void tracingALetterEarnsAStar();
    void tracingNeedsEveryStroke_data();
    void tracingNeedsEveryStroke();
    void quizCheersRightAndWrongAnswers();
    void quizPrizeLeavesTheWayBack();
    void storyReadsEachPage();
    void cleanupTestCase();

private:
    bool load(const QString &relative);
    QVariant js(const QString &script, int limitMs = 5000);
    QList<QPair<QString, QString>> messages();
    void tap(const QString &selector);
    bool resize(int width, int height);
    QStringList layoutFaults();

    QTemporaryDir _dir;
    QString _root;
    QQuickWebEngineProfile *_profile = nullptr;
    RequestCheck *_requests = nullptr;
    PageSink _sink;
    QQuickView *_window = nullptr;
    QObject *_view = nullptr;
    QString _layoutChecks;
    QString _traceChecks;
};

void ContentPagesTest::initTestCase()
{
    QVERIFY(_dir.isValid());
    _root = QFileInfo(_dir.path()).canonicalFilePath() + QStringLiteral("/content");
    QVERIFY(copyTree(QStringLiteral(BRIMBLE_PACK_SOURCE_DIR), _root));
    QFile checks(QStringLiteral(BRIMBLE_LAYOUT_CHECKS));
    QVERIFY(checks.open(QIODevice::ReadOnly));
    _layoutChecks = QString::fromUtf8(checks.readAll());
    QFile traceChecks(QStringLiteral(BRIMBLE_TRACE_CHECKS));
    QVERIFY(traceChecks.open(QIODevice::ReadOnly));
    _traceChecks = QString::fromUtf8(traceChecks.readAll());

    _profile = new QQuickWebEngineProfile(this); // off the record: nothing kept between runs
    _requests = new RequestCheck(_root);
    _profile->setUrlRequestInterceptor(_requests);

    _window = new QQuickView;
    _window->setResizeMode(QQuickView::SizeRootObjectToView);
    _window->rootContext()->setContextProperty(QStringLiteral("sink"), &_sink);
    _window->rootContext()->setContextProperty(QStringLiteral("channelStubs"),
                                               QString::fromUtf8(channelStubs));
    QQmlComponent component(_window->engine());
    component.setData(QByteArray(viewQml), QUrl(QStringLiteral("qrc:/content-test-view.qml")));
    _view = component.create(_window->rootContext());
    QVERIFY2(_view, qPrintable(component.errorString()));
    _view->setProperty("profile", QVariant::fromValue(_profile));
    _window->setContent(QUrl(), &component, _view);
    _window->resize(1280, 720);
    _window->show();
}

void ContentPagesTest::cleanupTestCase()
{
    delete _window; // the view goes with its window
    _window = nullptr;
    delete _profile;
    _profile = nullptr;
    delete _requests;
}

bool ContentPagesTest::load(const QString &relative)
{
    _sink.errors.clear();
    _requests->problems.clear();
    const QString path = relative.section(QLatin1Char('?'), 0, 0);
    QUrl url = QUrl::fromLocalFile(_root + QLatin1Char('/') + path);
    if (relative.contains(QLatin1Char('?')))
        url.setQuery(relative.section(QLatin1Char('?'), 1));
    _sink.finished.clear();
    _view->setProperty("url", url);
    const auto ended = [&] {
        for (const auto &[finishedUrl, ok] : std::as_const(_sink.finished))
            if (finishedUrl == url)
                return true;
        return false;
    };
    if (!waitFor(ended, loadLimitMs))
        return false;
    pump(settleMs);
    return _sink.finished.contains(qMakePair(url, true));
}

QVariant ContentPagesTest::js(const QString &script, int limitMs)
{
    const int before = _sink.results;
    QMetaObject::invokeMethod(_view, "evaluate", Q_ARG(QVariant, script));
    if (!waitFor([&] { return _sink.results > before; }, limitMs))
        qWarning("script did not finish: %s", qPrintable(script.left(80)));
    return _sink.lastResult;
}

QList<QPair<QString, QString>> ContentPagesTest::messages()
{
    QList<QPair<QString, QString>> list;
    for (const QVariant &entry : js(QStringLiteral("window.__brimbleMessages")).toList()) {
        const QVariantList pair = entry.toList();
        list.append({pair.value(0).toString(), pair.value(1).toString()});
    }
    return list;
}

void ContentPagesTest::tap(const QString &selector)
{
    const QString script =
        QStringLiteral("(function () { var e = document.querySelector(%1); if (!e) return false;"
                       " e.click(); return true; })()")
            .arg(QString::fromUtf8(QJsonDocument(QJsonArray{selector}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1));
    QVERIFY2(js(script).toBool(), qPrintable(QStringLiteral("nothing to tap at ") + selector));
}

// The app shows pages in a 16:9 area; a resize is done once the page has seen it.
bool ContentPagesTest::resize(int width, int height)
{
    _window->resize(width, height);
    return waitFor([&] {
        return js(QStringLiteral("window.innerWidth + 'x' + window.innerHeight")).toString() ==
               QStringLiteral("%1x%2").arg(width).arg(height);
    });
}

QStringList ContentPagesTest::layoutFaults()
{
    // Work the page has queued for its next frames (lines it balances) comes first.
    js(QStringLiteral("window.__framed = 0; requestAnimationFrame(function () {"
                      " requestAnimationFrame(function () { window.__framed = 1; }); }); 0"));
    // Two frames of a full-screen page on software rendering: generous, for a loaded machine.
    constexpr int kFrameLimitMs = 30000;
    if (!waitFor([&] { return js(QStringLiteral("window.__framed")).toInt() == 1; }, kFrameLimitMs))
        return {QStringLiteral("the page drew no frame")};
    return js(_layoutChecks).toStringList();
}

void ContentPagesTest::pageLoadsCleanly_data()
{
    QTest::addColumn<QString>("page");
    QDirIterator it(_root, {QStringLiteral("*.html")}, QDir::Files, QDirIterator::Subdirectories);
    QStringList pages;
    while (it.hasNext())
        pages << it.next().mid(_root.size() + 1);
    pages.sort();
    QVERIFY(pages.size() > 30);
    for (const QString &page : pages)
        QTest::newRow(qPrintable(page)) << page;
}

void ContentPagesTest::pageLoadsCleanly()
{
    QFETCH(QString, page);
    QVERIFY2(load(page), "the page did not load");
    QVERIFY2(_sink.errors.isEmpty(), qPrintable(_sink.errors.join(QLatin1Char('\n'))));
    QVERIFY2(_requests->problems.isEmpty(), qPrintable(_requests->problems.join(QLatin1Char('\n'))));
    QCOMPARE(js(QStringLiteral("document.fonts.check('20px \"Noto Sans Myanmar\"', '\\u1000')")).toBool(),
             true);

    if (isMenuPage(page)) {
        // The app draws its 48 px back button 12 px from the top-left corner: nothing
        // to tap, read or see may lie under it.
        const QString inCorner = js(QStringLiteral(R"JS(
            (function () {
              var found = [];
              for (var x = 2; x < 72; x += 7) {
                for (var y = 2; y < 72; y += 7) {
                  var e = document.elementFromPoint(x, y);
                  if (!e || e === document.body || e === document.documentElement) continue;
                  var busy = e.closest('a, button, [role=button], input, canvas, img, svg, video');
                  var text = Array.prototype.some.call(e.childNodes, function (n) {
                    return n.nodeType === 3 && n.textContent.trim(); });
                  if (busy || text) found.push((busy || e).outerHTML.slice(0, 80));
                }
              }
              return found.join('\n');
            })()
        )JS"))
                                     .toString();
        QVERIFY2(inCorner.isEmpty(), qPrintable(inCorner));
        QVERIFY(js(QStringLiteral("window.innerWidth")).toInt() > 500);
    }

    // As the app shows it: the learning pages get the app's large-screen layout.
    if (page.startsWith(QLatin1String("learning/")))
        js(learningLayoutScript());
    QStringList faults;
    for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
        QVERIFY(resize(size.width(), size.height()));
        for (const QString &fault : layoutFaults())
            faults << QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(fault);
    }
    QVERIFY(resize(1280, 720));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

void ContentPagesTest::layoutChecksFindFaults_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("fault"); // the start of the one fault expected, or empty
    const QString ink = QStringLiteral("color:#27315e;background:#fff;font:20px sans-serif;");
    QTest::newRow("clean") << QStringLiteral("<p style='%1'>Cat</p><button>Go</button>").arg(ink)
                           << QString();
    QTest::newRow("text cut by its box")
        << QStringLiteral("<div style='%1width:60px;overflow:hidden;white-space:nowrap'>Watermelon</div>")
               .arg(ink)
        << QStringLiteral("clipped: div");
    QTest::newRow("text wrapped out of its circle")
        << QStringLiteral("<div style='%1width:40px;height:40px;border-radius:50%'>1 2 3</div>").arg(ink)
        << QStringLiteral("clipped: div");
    QTest::newRow("taller than the screen")
        << QStringLiteral("<div style='height:3000px'></div>") << QStringLiteral("scrolls: the page");
    QTest::newRow("two buttons on each other")
        << QStringLiteral(
               "<button style='position:fixed;left:10px;top:10px;width:80px;height:80px'></button>"
               "<button style='position:fixed;left:60px;top:60px;width:80px;height:80px'></button>")
        << QStringLiteral("overlap: button");
    QTest::newRow("a button over text")
        << QStringLiteral("<p style='%1margin:20px'>Read me</p><a href='#' style='position:fixed;left:0;"
                          "top:0;width:200px;height:100px'></a>")
               .arg(ink)
        << QStringLiteral("overlap: a");
    QTest::newRow("white on bright yellow")
        << QStringLiteral("<button style='font:16px sans-serif;color:#fff;"
                          "background:linear-gradient(#ffe066,#f5b700)'>3</button>")
        << QStringLiteral("contrast: button");
    QTest::newRow("faint text on a translucent card")
        << QStringLiteral("<div style='background:#7e5bd6'><p style='font:16px sans-serif;color:#fff;"
                          "background:rgba(255,255,255,0.6)'>Hello</p></div>")
        << QStringLiteral("contrast: p");
}

// The checks above must see each kind of fault, and nothing on a plain page.
void ContentPagesTest::layoutChecksFindFaults()
{
    QFETCH(QString, body);
    QFETCH(QString, fault);
    const QString path = _root + QStringLiteral("/fixture.html");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("<!DOCTYPE html><html><body style='margin:0;background:#fff'>%1</body></html>")
                   .arg(body)
                   .toUtf8());
    file.close();
    QVERIFY(load(QStringLiteral("fixture.html")));
    const QStringList faults = layoutFaults();
    if (fault.isEmpty()) {
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    } else {
        QCOMPARE(faults.size(), 1);
        QVERIFY2(faults[0].startsWith(fault), qPrintable(faults[0]));
    }
}

void ContentPagesTest::packListNamesEveryPack()
{
    QFile file(_root + QStringLiteral("/packs.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject packs =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("packs")).toObject();
    const QStringList ids = {
        QStringLiteral("shared_assets"), QStringLiteral("flashcards"), QStringLiteral("learning"),
        QStringLiteral("poster"),        QStringLiteral("coloring"),   QStringLiteral("songs"),
        QStringLiteral("stories"),       QStringLiteral("writing"),    QStringLiteral("quiz_game")};
    QCOMPARE(packs.size(), ids.size());
    for (const QString &id : ids) {
        const QJsonObject pack = packs.value(id).toObject();
        QVERIFY2(!pack.isEmpty(), qPrintable(id));
        QCOMPARE(pack.value(QStringLiteral("entry")).toString(), id + QStringLiteral("/index.html"));
        QVERIFY(QFileInfo(_root + QLatin1Char('/') + id + QStringLiteral("/index.html")).isFile());
        QVERIFY(pack.value(QStringLiteral("version")).toInt() >= 1);
        if (id != QLatin1String("shared_assets"))
            QCOMPARE(pack.value(QStringLiteral("dependencies")).toArray(),
                     QJsonArray{QStringLiteral("shared_assets")});
    }
}

void ContentPagesTest::flashcardSaysItsWord()
{
    QVERIFY(load(QStringLiteral("flashcards/animals.html")));
    js(QStringLiteral("Brimble.setLang('en')"));
    tap(QStringLiteral(".flash-picture"));
    tap(QStringLiteral(".flash-word[lang=my]"));
    tap(QStringLiteral(".flash-next"));
    tap(QStringLiteral(".flash-picture"));
    const auto said = messages();
    QCOMPARE(said.size(), 3);
    QCOMPARE(said[0], qMakePair(QStringLiteral("SpeakWordChannel"), QStringLiteral("Cat")));
    QCOMPARE(said[1], qMakePair(QStringLiteral("SpeakWordChannel"), QStringLiteral("ကြောင်")));
    QCOMPARE(said[2], qMakePair(QStringLiteral("SpeakWordChannel"), QStringLiteral("Dog")));
}

void ContentPagesTest::videoTilesOpenServedVideos_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("selector");
    for (const char *page : {"songs/songs_eng.html", "songs/songs_mm.html", "stories/index.html"})
        QTest::newRow(page) << QString::fromLatin1(page) << QStringLiteral("[data-video]");
    QTest::newRow("learning/videos.html")
        << QStringLiteral("learning/videos.html") << QStringLiteral(".carousel-card");
}

// Every video tile posts the addresses of a video and its picture on the content
// server (relative to its base address), and both files are among the served media.
void ContentPagesTest::videoTilesOpenServedVideos()
{
    QFETCH(QString, page);
    QFETCH(QString, selector);
    QVERIFY(load(page));
    const int tiles = js(QStringLiteral("(function () { var all = document.querySelectorAll('%1');"
                                        " all.forEach(function (t) { t.click(); }); return all.length; })()")
                             .arg(selector))
                          .toInt();
    QVERIFY(tiles >= 2);
    const auto posted = messages();
    QCOMPARE(posted.size(), tiles);
    for (const auto &[channel, text] : posted) {
        QCOMPARE(channel, QStringLiteral("VideoPlayerChannel"));
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString video = message.value(QStringLiteral("videoUrl")).toString();
        const QString picture = message.value(QStringLiteral("thumbnailUrl")).toString();
        QVERIFY2(video.startsWith(QLatin1String(mediaBase)) && video.endsWith(QLatin1String(".mp4")),
                 qPrintable(video));
        QVERIFY2(picture.startsWith(QLatin1String(mediaBase)) && picture.endsWith(QLatin1String(".jpg")),
                 qPrintable(picture));
        const QString media = QStringLiteral(BRIMBLE_MEDIA_DIR) + QLatin1Char('/');
        QVERIFY2(QFileInfo(media + video.mid(int(sizeof mediaBase) - 1)).isFile(), qPrintable(video));
        QVERIFY2(QFileInfo(media + picture.mid(int(sizeof mediaBase) - 1)).isFile(), qPrintable(picture));
    }
}

// Pages do not know the server's address: a song tapped on its menu goes through the
// app's video bridge and plays in the video page's player document from a content
// server at a port of its own.
void ContentPagesTest::songPlaysFromTheServerAtAnyPort()
{
    QTemporaryDir packs;
    QTemporaryDir state; // the server's notice key, out of the folders it serves
    QProcess server;
    server.start(QStringLiteral(BRIMBLE_CONTENT_SERVER_TOOL),
                 {QStringLiteral("--root"), packs.path(), QStringLiteral("--media"),
                  QStringLiteral(BRIMBLE_MEDIA_DIR), QStringLiteral("--port"), QStringLiteral("0"),
                  QStringLiteral("--notice-key"), state.filePath(QStringLiteral("notice-key.pem"))});
    QVERIFY(waitFor([&] { return server.canReadLine() || server.state() == QProcess::NotRunning; }, 10000));
    const QString listening = QString::fromUtf8(server.readLine()).trimmed();
    QVERIFY2(listening.startsWith(QLatin1String("Listening on http://127.0.0.1:")), qPrintable(listening));
    const QUrl origin(listening.section(QLatin1Char(' '), 2));
    QVERIFY(origin.port() != 8787);
    qputenv("BRIMBLE_CONTENT_SERVER", origin.toString().toUtf8());
    _requests->server = origin;
    const auto restore = qScopeGuard([&] {
        qunsetenv("BRIMBLE_CONTENT_SERVER");
        _requests->server.clear();
        server.kill();
        server.waitForFinished();
    });

    QVERIFY(load(QStringLiteral("songs/songs_eng.html")));
    tap(QStringLiteral("[data-video]"));
    const auto posted = messages();
    QCOMPARE(posted.size(), 1);

    // The app's side of the channel, on a stand-in web view.
    PlatformServices::instance().reset();
    FakeAudioFactory audio;
    audio.install();
    PlatformServices::instance().set<SystemUi>(std::make_shared<FakeSystemUi>());
    auto navigator = std::make_shared<FakeNavigator>();
    PlatformServices::instance().set<Navigator>(navigator);
    auto webViews = std::make_shared<FakeWebViews>();
    {
        FlashcardsWebViewPage page;
        page.setEntryPath(_root + QStringLiteral("/songs/index.html"));
        webViews->attach(page);
        page.create();
        navigator->stack.push_back(
            {PageRoute{QStringLiteral("FlashcardsWebViewPage.qml"), {}}, std::make_shared<DialogHandle>()});
        webViews->last()->postMessage(posted[0].first, posted[0].second);
        QVERIFY(waitFor([&] { return navigator->stack.size() == 2; }));
    }
    const QVariantMap route = navigator->stack.back().route.properties;
    QTest::qWait(1); // let the page's pending work end before its services go
    PlatformServices::instance().reset();
    const QString video = route.value(QStringLiteral("videoUrl")).toString();
    const QString picture = route.value(QStringLiteral("thumbnailUrl")).toString();
    QCOMPARE(video, origin.toString() + QStringLiteral("/") + mediaBase + QStringLiteral("song-twinkle.mp4"));
    QCOMPARE(picture,
             origin.toString() + QStringLiteral("/") + mediaBase + QStringLiteral("song-twinkle.jpg"));

    // The player document as the video page loads it, on the server's root.
    _requests->problems.clear();
    QMetaObject::invokeMethod(_view, "showHtml", Q_ARG(QVariant, _playerHtml(video, picture)),
                              Q_ARG(QVariant, QUrl(origin.toString() + QLatin1Char('/'))));
    const QString loaded = QStringLiteral(
        "(function () { var p = document.getElementById('player'), t = document.querySelector('.thumbnail');"
        " return !!p && p.readyState >= 2 && !!t && t.naturalWidth > 0; })()");
    QVERIFY2(waitFor([&] { return js(loaded).toBool(); }, 20000),
             qPrintable(js(QStringLiteral("document.body ? document.body.innerText : ''")).toString()));
    QCOMPARE(js(QStringLiteral("document.getElementById('retryPanel').hidden")).toBool(), true);
    QVERIFY2(_requests->problems.isEmpty(), qPrintable(_requests->problems.join(QLatin1Char('\n'))));
}

// A tap in the middle of the cat fills its face with the chosen colour (and only
// the face: the outline stops it); Save sends that picture as a PNG data URL.
void ContentPagesTest::colouringFillsAndSavesPng()
{
    QVERIFY(load(QStringLiteral("coloring/paint.html?p=cat")));
    const QString linesDrawn =
        QStringLiteral("(function () { var d = document.querySelector('.paint-lines').getContext('2d')"
                       ".getImageData(0, 0, 900, 900).data; for (var i = 3; i < d.length; i += 404) if (d[i] "
                       "> 0) return true;"
                       " return false; })()");
    QVERIFY(waitFor([&] { return js(linesDrawn).toBool(); }));
    js(QStringLiteral(R"JS(
        (function () {
          var c = document.querySelector('.paint-colours').getBoundingClientRect();
          var at = { clientX: c.left + c.width * 0.5, clientY: c.top + c.height * 0.734, pointerId: 7, bubbles: true };
          document.querySelector('.paint-colours').dispatchEvent(new PointerEvent('pointerdown', at));
          document.querySelector('.paint-colours').dispatchEvent(new PointerEvent('pointerup', at));
        })()
    )JS"));
    tap(QStringLiteral(".paint-save"));
    const auto posted = messages();
    QCOMPARE(posted.size(), 1);
    QCOMPARE(posted[0].first, QStringLiteral("SaveImageChannel"));
    const QString prefix = QStringLiteral("data:image/png;base64,");
    QVERIFY(posted[0].second.startsWith(prefix));
    const QImage saved =
        QImage::fromData(QByteArray::fromBase64(posted[0].second.mid(prefix.size()).toLatin1()), "PNG");
    QVERIFY(!saved.isNull());
    int red = 0;
    for (int y = 0; y < saved.height(); y += 3)
        for (int x = 0; x < saved.width(); x += 3)
            red += saved.pixelColor(x, y) == QColor(0xef, 0x3b, 0x3b);
    const int samples = (saved.width() / 3) * (saved.height() / 3);
    QVERIFY2(red > samples / 20, qPrintable(QString::number(red))); // the face is filled
    QVERIFY2(red < samples / 2, qPrintable(QString::number(red)));  // the background is not

    // Coming back to the picture shows it as it was; "New picture" starts it afresh.
    const QString faceIsRed = QStringLiteral(
        "(function () { var d = document.querySelector('.paint-colours').getContext('2d')"
        ".getImageData(450, 660, 1, 1).data; return d[0] === 0xef && d[1] === 0x3b && d[2] === 0x3b; })()");
    QVERIFY(load(QStringLiteral("coloring/paint.html?p=cat")));
    QVERIFY(waitFor([&] { return js(faceIsRed).toBool(); }));
    QVERIFY(load(QStringLiteral("coloring/paint.html?p=fish"))); // each picture keeps its own
    QCOMPARE(js(faceIsRed).toBool(), false);
    QVERIFY(load(QStringLiteral("coloring/paint.html?p=cat")));
    QVERIFY(waitFor([&] { return js(faceIsRed).toBool(); }));
    QCOMPARE(
        js(QStringLiteral("document.querySelector('.paint-clear').getAttribute('aria-label')")).toString(),
        QStringLiteral("New picture"));
    tap(QStringLiteral(".paint-clear"));
    QVERIFY(load(QStringLiteral("coloring/paint.html?p=cat")));
    pump(settleMs);
    QCOMPARE(js(faceIsRed).toBool(), false);
}

// Tracing through the dots of "A" earns the star and says the letter; a short
// scribble does not.
void ContentPagesTest::tracingALetterEarnsAStar()
{
    QVERIFY(load(QStringLiteral("writing/write_eng.html")));
    QVERIFY(waitFor([&] { return js(QStringLiteral("Trace.dots ? Trace.dots().length : 0")).toInt() > 5; }));
    const QString stroke = QStringLiteral(R"JS(
        (function (points) {
          var canvas = document.querySelector('.trace-canvas');
          function send(type, p) {
            canvas.dispatchEvent(new PointerEvent(type, { clientX: p.x, clientY: p.y, pointerId: 3, bubbles: true }));
          }
          send('pointerdown', points[0]);
          points.forEach(function (p) { send('pointermove', p); });
          send('pointerup', points[points.length - 1]);
          return Trace.done();
        })(%1)
    )JS")
                               .trimmed(); // trimmed: it follows a "return" below
    QCOMPARE(js(stroke.arg(QStringLiteral("Trace.dots().slice(0, 2)"))).toBool(), false);
    QVERIFY(messages().isEmpty());
    // One stroke per dot keeps every move short, as a child's finger would.
    QCOMPARE(js(QStringLiteral("Trace.dots().map(function (d) { return %1; }).pop()")
                    .arg(stroke.arg(QStringLiteral("[d]"))))
                 .toBool(),
             true);
    QCOMPARE(
        js(QStringLiteral("document.querySelector('.trace-star').classList.contains('is-shown')")).toBool(),
        true);
    QCOMPARE(messages(),
             (QList<QPair<QString, QString>>{{QStringLiteral("SpeakWordChannel"), QStringLiteral("A")}}));
}

// Every glyph of every tracing sheet against the table of its strokes (the glyph, then
// how many strokes it has): the numbers and arrows sit on the strokes they name, no
// part of the glyph is left out of the strokes, and the star needs every stroke
// (trace_checks.js).
void ContentPagesTest::tracingNeedsEveryStroke_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("strokes");
    QTest::newRow("capitals") << QStringLiteral("writing/write_eng.html")
                              << QStringLiteral(
                                     "A:3 B:2 C:1 D:1 E:2 F:2 G:1 H:3 I:1 J:1 K:3 L:1 M:4 N:3 O:1 P:2 "
                                     "Q:2 R:3 S:1 T:2 U:1 V:2 W:4 X:3 Y:2 Z:1");
    QTest::newRow("small letters") << QStringLiteral("writing/write_eng_small.html")
                                   << QStringLiteral(
                                          "a:2 b:1 c:1 d:1 e:1 f:3 g:1 h:2 i:2 j:2 k:3 l:1 m:4 n:2 o:1 "
                                          "p:2 q:2 r:2 s:1 t:3 u:2 v:2 w:4 x:2 y:2 z:2");
    QTest::newRow("numbers") << QStringLiteral("writing/write_number.html")
                             << QStringLiteral("0:1 1:1 2:1 3:2 4:3 5:1 6:1 7:1 8:2 9:2");
    QTest::newRow("Myanmar letters")
        << QStringLiteral("writing/write_mm_alphabet.html")
        << QStringLiteral("က:4 ခ:1 ဂ:2 ဃ:2 င:1 စ:2 ဆ:2 ဇ:2 ဈ:2 ည:2 ဋ:2 ဌ:1 ဍ:2 ဎ:1 ဏ:3 တ:2 ထ:2 ဒ:2 ဓ:2 န:2 "
                          "ပ:1 ဖ:1 ဗ:1 ဘ:3 မ:2 ယ:2 ရ:2 လ:1 ဝ:1 သ:2 ဟ:3 ဠ:1 အ:3");
    QTest::newRow("Myanmar numbers") << QStringLiteral("writing/write_number_mm.html")
                                     << QStringLiteral("၀:1 ၁:1 ၂:1 ၃:2 ၄:2 ၅:1 ၆:1 ၇:2 ၈:2 ၉:2");
}

void ContentPagesTest::tracingNeedsEveryStroke()
{
    QFETCH(QString, page);
    QFETCH(QString, strokes);
    QVERIFY(load(page));
    QVERIFY(waitFor(
        [&] { return js(QStringLiteral("Trace.strokes ? Trace.strokes().length : 0")).toInt() > 0; }));
    const QStringList table = strokes.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QCOMPARE(js(QStringLiteral("Trace.count")).toInt(), table.size());
    QStringList faults;
    QStringList found; // the counts as found, to write a new table from
    for (int i = 0; i < table.size(); ++i) {
        const QString glyph = table[i].section(QLatin1Char(':'), 0, 0);
        const int expected = table[i].section(QLatin1Char(':'), 1).toInt();
        const QString shown =
            js(QStringLiteral("document.querySelectorAll('.trace-chip')[%1].textContent").arg(i)).toString();
        QCOMPARE(shown, glyph);
        QStringList result =
            js(_traceChecks + QStringLiteral("(%1, %2)").arg(i).arg(expected), 60000).toStringList();
        QVERIFY2(!result.isEmpty(), qPrintable(glyph));
        found << glyph + QLatin1Char(':') + result.takeFirst().section(QLatin1Char(' '), 1);
        for (const QString &fault : std::as_const(result))
            faults << glyph + QStringLiteral(": ") + fault;
    }
    if (!faults.isEmpty()) // the counts found, for a new table when a sheet changes on purpose
        qInfo().noquote() << "strokes found:" << found.join(QLatin1Char(' '));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    QVERIFY2(_sink.errors.isEmpty(), qPrintable(_sink.errors.join(QLatin1Char('\n'))));
}

// A wrong count shakes and asks to try again; the right one earns a star and says the number.
void ContentPagesTest::quizCheersRightAndWrongAnswers()
{
    QVERIFY(load(QStringLiteral("quiz_game/count.html")));
    js(QStringLiteral("Brimble.setLang('en'); window.__brimbleMessages.length = 0"));
    const int count = js(QStringLiteral("document.querySelectorAll('.quiz-question img').length")).toInt();
    QVERIFY(count >= 1 && count <= 9);
    const QString answer =
        QStringLiteral("(function (right) { var all = document.querySelectorAll('.quiz-answer');"
                       " for (var i = 0; i < all.length; i++) if ((all[i].getAttribute('aria-label')"
                       " === '%1') === right) { all[i].click(); return true; } return false; })(%2)");
    QVERIFY(js(answer.arg(count).arg(QStringLiteral("false"))).toBool());
    QVERIFY(js(answer.arg(count).arg(QStringLiteral("true"))).toBool());
    const QStringList words = {{},
                               QStringLiteral("One"),
                               QStringLiteral("Two"),
                               QStringLiteral("Three"),
                               QStringLiteral("Four"),
                               QStringLiteral("Five"),
                               QStringLiteral("Six"),
                               QStringLiteral("Seven"),
                               QStringLiteral("Eight"),
                               QStringLiteral("Nine")};
    const auto said = messages();
    QCOMPARE(said.size(), 2);
    QCOMPARE(said[0].second, QStringLiteral("Try again!"));
    QCOMPARE(said[1].second, words[count]);
    QCOMPARE(js(QStringLiteral("document.querySelectorAll('.quiz-stars .is-won').length")).toInt(), 1);
}

// The prize after the fifth star leaves the page's way back (and the language switch)
// on top, where a tap reaches them.
void ContentPagesTest::quizPrizeLeavesTheWayBack()
{
    QVERIFY(load(QStringLiteral("quiz_game/count.html")));
    const QString rightAnswer = QStringLiteral(
        "(function (round) {"
        " if (document.querySelectorAll('.quiz-stars .is-won').length !== round) return false;"
        " if (document.querySelector('.quiz-answer.is-right')) return false;"
        " var count = String(document.querySelectorAll('.quiz-question img').length);"
        " var all = document.querySelectorAll('.quiz-answer');"
        " for (var i = 0; i < all.length; i++) if (all[i].getAttribute('aria-label') === count) {"
        " all[i].click(); return true; } return false; })(%1)");
    for (int round = 0; round < 5; ++round)
        QVERIFY2(waitFor([&] { return js(rightAnswer.arg(round)).toBool(); }, 10000),
                 qPrintable(QString::number(round)));
    const QString prizeShown = QStringLiteral("document.querySelector('.quiz-prize.is-shown') !== null");
    QVERIFY(waitFor([&] { return js(prizeShown).toBool(); }, 10000));
    const QString onTop = QStringLiteral(
        "(function (selector) { var e = document.querySelector(selector), b = e.getBoundingClientRect();"
        " var hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);"
        " return !!hit && (hit === e || e.contains(hit)); })('%1')");
    QVERIFY(js(onTop.arg(QStringLiteral(".brimble-back"))).toBool());
    QVERIFY(js(onTop.arg(QStringLiteral(".brimble-lang"))).toBool());
    QVERIFY(js(onTop.arg(QStringLiteral(".quiz-again"))).toBool());
    // A real tap in the corner leads back to the games.
    _sink.finished.clear();
    QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, QPoint(36, 36));
    QVERIFY(waitFor([&] { return !_sink.finished.isEmpty(); }, loadLimitMs));
    QVERIFY2(_sink.finished.last().first.path().endsWith(QLatin1String("/quiz_game/game_menu.html")),
             qPrintable(_sink.finished.last().first.toString()));
}

// Each story page plays its own recorded clip in the chosen language.
void ContentPagesTest::storyReadsEachPage()
{
    QVERIFY(load(QStringLiteral("stories/story_seed.html")));
    js(QStringLiteral("Brimble.setLang('my')"));
    tap(QStringLiteral(".story-next"));
    pump(settleMs);
    QVERIFY(js(QStringLiteral("document.querySelector('.story-voice').src"))
                .toString()
                .endsWith(QLatin1String("/stories/audio/seed-2-my.mp3")));
    QCOMPARE(js(QStringLiteral("document.querySelector('.story-text-en').textContent")).toString(),
             QStringLiteral("The rain comes. Drip, drop!"));
    QVERIFY2(_requests->problems.isEmpty(), qPrintable(_requests->problems.join(QLatin1Char('\n'))));
    QVERIFY2(_sink.errors.isEmpty(), qPrintable(_sink.errors.join(QLatin1Char('\n'))));
}

int main(int argc, char *argv[])
{
    // Off-screen, Qt Quick draws in software; the web view follows it.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    ContentPagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_content_pages.moc"
