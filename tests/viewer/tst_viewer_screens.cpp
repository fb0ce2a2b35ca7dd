// The content page and the video page as the app shows them: their QML views with the
// real web view, fake services around them. Set BRIMBLE_SCREENSHOT_DIR to keep PNGs.
#include "FakeWebView.h"
#include "Fakes.h"
#include "TestSupport.h"
#include "shell/QmlModule.h"

#include "base/AppConfig.h"
#include "platform/PlatformServices.h"
#include "viewer/FlashcardsWebViewPage.h"
#include "viewer/VideoPlayerPage.h"
#include "webview/QtWebView.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

using namespace brimble;
using namespace brimble::test;

namespace {
// Creates the missing parent folders first, so a test can name a nested path directly. An existing
// file is replaced, and the text is stored as UTF-8.
void writeFile(const QString &path, const QString &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content.toUtf8());
}

// Collects the lines of the web view's log category.
QStringList webLog;
// The handler that was active before initTestCase(). Messages are passed on to it, and
// cleanupTestCase() puts it back.
QtMessageHandler previousHandler = nullptr;
// Copies messages of the one category into webLog and hands all messages on, so normal test output
// is unchanged. The category can be null, hence the check before comparing it.
void collectWebLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QLatin1String(context.category) == QLatin1String("brimble.web"))
        webLog << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

// Keeps the layout by cutting the source prefix: with from "/p/songs", the file
// "/p/songs/img/a.png" goes to to + "/img/a.png". Empty folders are not created. QFile::copy()
// does not overwrite, so an existing target counts as a failure, and the first failure stops the
// copy with the earlier files left in place.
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

// The value of a script in the page, or an empty value while the page cannot run one.
QVariant pageValue(WebViewController *controller, const QString &script)
{
    // run() throws when the script fails, which is normal while a document is still loading.
    // Callers poll through waitUntil(), so the failure must read as "not yet" and not end the
    // test.
    try {
        return run(controller->runJavaScriptReturningResult(script));
    } catch (const std::exception &) {
        // An empty value turns into false with toBool() and into an empty string with toString(),
        // so a polling caller simply asks again.
        return {};
    }
}

// Whether the player document can read each address: a picture, the video element
// for a film. Sets window.readable to "name:loaded|blocked ..." when all have ended.
const char kReadProbes[] = R"JS(
window.readable = null;
function probe(name, url) {
    return new Promise(function (resolve) {
        var film = /\.mp4$/.test(url);
        var element = document.createElement(film ? 'video' : 'img');
        var done = function (outcome) { resolve(name + ':' + outcome); };
        element.addEventListener(film ? 'loadedmetadata' : 'load', function () { done('loaded'); });
        element.addEventListener('error', function () { done('blocked'); });
        if (film)
            element.preload = 'metadata';
        element.src = url;
    });
}
Promise.all(%1.map(function (entry) { return probe(entry[0], entry[1]); }))
    .then(function (outcomes) { window.readable = outcomes.join(' '); });
)JS";

// Returns before grabbing anything when no folder is set, so ordinary runs leave no files behind.
// A set folder is created if it is missing.
void keepScreenshot(QQuickView &view, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRIMBLE_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    view.grabWindow().save(QDir(dir).filePath(name));
}
} // namespace

// The services are registered once in initTestCase() and shared by all the tests, so the audio
// log, the list of players and the navigator's stack carry over from one test to the next. Tests
// therefore note a count or work out the newest player's number before they act, and compare only
// what came after. The pages run in the real web engine, so their results arrive later and are
// waited for with waitUntil().
class ViewerScreensTest : public QObject {
    Q_OBJECT
    IsolatedHome home;
    FakeAudioFactory audio;
    // Receives the routes that pages open. songPlaysFromAFolderServer() reads the newest one to
    // build the video page from it.
    std::shared_ptr<FakeNavigator> navigator = std::make_shared<FakeNavigator>();

    // Loads a page's QML file as the root of its own window. The caller owns the view, and the
    // items found inside it go with it, so the view must outlive any pointer taken from it. A load
    // error is only logged here, which is why callers check rootObject() first.
    std::unique_ptr<QQuickView> show(const QString &page, const QVariantMap &properties)
    {
        auto view = std::make_unique<QQuickView>();
        useAppQmlModule(*view->engine());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(1280, 720);
        // Must come before setSource(), since initial properties are applied only while the root
        // object is being created.
        view->setInitialProperties(properties);
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Brimble/viewer/") + page));
        // The source is in the program's resources and loads at once, so any other state at this
        // point is an error.
        if (view->status() != QQuickView::Ready)
            qWarning() << view->errors();
        view->show();
        return view;
    }

private slots:
    void initTestCase()
    {
        // Installed before any page exists, so that refusals logged by the web view are caught
        // from the start.
        previousHandler = qInstallMessageHandler(collectWebLog);
        PlatformServices::instance().reset();
        audio.install();
        PlatformServices::instance().set<SystemUi>(std::make_shared<FakeSystemUi>());
        PlatformServices::instance().set<Navigator>(navigator);
    }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void contentPage()
    {
        QTemporaryDir content;
        writeFile(content.filePath(QStringLiteral("songs/index.html")),
                  QStringLiteral(
                      "<body style='background:#fde68a;font:40px sans-serif'><h1>Kids Songs</h1>"
                      "<p>သီချင်းလေးတွေ ဆိုကြမယ်</p><a id='eng' href='songs_eng.html'>English songs</a></body>"));
        writeFile(content.filePath(QStringLiteral("songs/songs_eng.html")),
                  QStringLiteral(
                      "<body style='background:#bfdbfe;font:40px sans-serif'><h1>English songs</h1></body>"));
        auto view =
            show(QStringLiteral("FlashcardsWebViewPage.qml"),
                 {{QStringLiteral("entryPath"), content.filePath(QStringLiteral("songs/index.html"))}});
        QVERIFY(view->rootObject());
        // The QML root is a wrapper around the C++ page object, so the page has to be looked up
        // among its children.
        auto *page = view->rootObject()->findChild<FlashcardsWebViewPage *>();
        auto *button = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("homeBackButton"));
        QVERIFY(page && button);
        // Loading starts when the QML is created but ends later. The long limit leaves time for
        // the web engine to start up.
        QVERIFY(waitUntil(
            [&] { return page->currentPagePath().endsWith(QLatin1String("/songs/index.html")); }, 20000));
        QVERIFY(button->isVisible());
        QCOMPARE(button->property("label").toString(), QStringLiteral("Back to home"));
        QCOMPARE(button->width(), 48.0);
        QCOMPARE(button->position(), QPointF(12, 12));
        // Player 0 is the first player made in the whole run, so this line holds only while no
        // earlier test has opened a content page. Qt Test runs the slots in the order they are
        // declared.
        QVERIFY(
            waitUntil([&] { return audio.log->contains(QStringLiteral("player0 playAsset songs.mp3 1")); }));
        // Neither the page path nor the audio log tells that the page has been drawn, so the
        // screenshot waits a moment.
        QTest::qWait(500);
        keepScreenshot(*view, QStringLiteral("content-page-menu.png"));

        // Clicks the link inside the page, so the move goes through the web view's own navigation
        // as a tap would.
        run(page->controller()->runJavaScript(QStringLiteral("document.getElementById('eng').click();")));
        QVERIFY(waitUntil(
            [&] { return page->currentPagePath().endsWith(QLatin1String("/songs/songs_eng.html")); }, 20000));
        QCOMPARE(button->property("label").toString(), QStringLiteral("Back to song menu"));
        QVariant handled;
        // A QML function without declared types returns a QVariant, so the result is taken as one.
        // True means that the page used the back action itself by returning to the menu, which the
        // last check confirms.
        QMetaObject::invokeMethod(view->rootObject(), "handleSystemBack", Q_RETURN_ARG(QVariant, handled));
        QCOMPARE(handled.toBool(), true);
        QVERIFY(waitUntil(
            [&] { return page->currentPagePath().endsWith(QLatin1String("/songs/index.html")); }, 20000));
    }

    // The page answers at once with its background, and its web view shows only once
    // the page in it has been drawn: no frame in between is white (the engine's empty
    // frame) or anything but the background or the page.
    void contentPageShowsItsBackgroundUntilItsPageIsDrawn()
    {
        QTemporaryDir content;
        writeFile(content.filePath(QStringLiteral("songs/index.html")),
                  QStringLiteral("<body style='margin:0;background:#fde68a'><h1>Kids Songs</h1></body>"));
        auto view =
            show(QStringLiteral("FlashcardsWebViewPage.qml"),
                 {{QStringLiteral("entryPath"), content.filePath(QStringLiteral("songs/index.html"))}});
        QVERIFY(view->rootObject());
        // The mask drops the alpha bits, so that the constant and a grabbed pixel are compared by
        // colour alone.
        const QRgb background = kPageBackground & RGB_MASK;
        // The body colour written into the HTML above. The two must stay equal, or the wait below
        // never ends in success.
        const QRgb page = 0xfde68a;
        // Holds each distinct colour met while polling, so a wrong colour in a single grabbed
        // frame is remembered to the end.
        QSet<QRgb> seen;
        QVERIFY(waitUntil(
            [&] {
                // A point in the lower half of the 1280 by 720 window, well below the heading, so
                // it shows plain background and no text.
                const QRgb pixel = view->grabWindow().pixel(640, 600) & RGB_MASK;
                seen.insert(pixel);
                return pixel == page;
            },
            20000));
        // The first grabs have to come before the web page is drawn. If the background is missing
        // here, the window had nothing of its own to show in the meantime.
        QVERIFY2(seen.contains(background), "the page's background came only with its web view");
        // With the two expected colours taken out, the set must be empty. A white frame would
        // leave 0xffffff behind and appear in the failure message.
        seen.remove(background);
        seen.remove(page);
        QCOMPARE(seen, QSet<QRgb>());
    }

    // A page's web view serves the next page once the first has gone: the same view,
    // taken as the page is made (no engine to set up, so nothing waits for a frame),
    // showing the new page, with none of the first page's set-up left.
    void theNextPageTakesTheViewOfTheLast()
    {
        QTemporaryDir content;
        writeFile(content.filePath(QStringLiteral("songs/index.html")),
                  QStringLiteral("<body><h1>ONE</h1></body>"));
        writeFile(content.filePath(QStringLiteral("stories/index.html")),
                  QStringLiteral("<body><h1>TWO</h1></body>"));
        // One window and one QML engine serve both pages here. show() would make a new window for
        // each page, and the test needs both in the same one.
        QQuickView view;
        useAppQmlModule(*view.engine());
        view.resize(1280, 720);
        QQmlComponent component(view.engine(),
                                QUrl(QStringLiteral("qrc:/qt/qml/Brimble/viewer/FlashcardsWebViewPage.qml")));
        // Creates a page and places it in the window. The returned pointer is the owner, as
        // setParentItem() sets only the visual parent, so resetting it destroys the page. It is
        // null if creation failed.
        const auto open = [&](const QString &entry) {
            std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem *>(component.createWithInitialProperties(
                {{QStringLiteral("entryPath"), content.filePath(entry)}})));
            if (item) {
                item->setParentItem(view.contentItem());
                item->setSize(QSizeF(1280, 720));
            }
            return item;
        };
        view.show();
        auto first = open(QStringLiteral("songs/index.html"));
        QVERIFY2(first, qPrintable(component.errorString()));
        auto *firstPage = first->findChild<FlashcardsWebViewPage *>();
        QVERIFY(waitUntil(
            [&] { return firstPage->currentPagePath().endsWith(QLatin1String("/songs/index.html")); },
            20000));
        // A QPointer becomes null when its object is deleted, so it can tell later whether the
        // controller outlived the first page.
        QPointer<QObject> controller = firstPage->webView();
        // The first page has to be gone before the second is made; until then its view is still in
        // use.
        first.reset();

        auto second = open(QStringLiteral("stories/index.html"));
        QVERIFY(second);
        auto *secondPage = second->findChild<FlashcardsWebViewPage *>();
        // Checked before the comparison: with the old controller known to be alive, an equal
        // address means the same object and not a new one in its place.
        QVERIFY(controller);
        QCOMPARE(secondPage->webView(), controller.data());
        QVERIFY(waitUntil(
            [&] { return secondPage->currentPagePath().endsWith(QLatin1String("/stories/index.html")); },
            20000));
        // Asks the document itself, since a matching path alone would not prove that the first
        // page's content has been replaced.
        QCOMPARE(run(secondPage->controller()->runJavaScriptReturningResult(
                         QStringLiteral("document.querySelector('h1').textContent")))
                     .toString(),
                 QStringLiteral("TWO"));
        // The page's channels are there again.
        QCOMPARE(run(secondPage->controller()->runJavaScriptReturningResult(
                         QStringLiteral("typeof window.%1").arg(QLatin1String(kSpeakWordChannel))))
                     .toString(),
                 QStringLiteral("object"));
    }

    // Links the web view refuses (a file outside the content, the network, a file
    // missing from the pack) leave the menu as it was: its button and its narration.
    void refusedNavigationKeepsTheMenu()
    {
        QTemporaryDir root;
        // The content sits one level below the temporary root, so that "../../secret.html" from
        // content/flashcards leads to a file that does exist but lies outside the content.
        const QString content = root.filePath(QStringLiteral("content"));
        writeFile(root.filePath(QStringLiteral("secret.html")), QStringLiteral("SECRET"));
        writeFile(content + QStringLiteral("/flashcards/index.html"),
                  QStringLiteral("<body style='font:40px sans-serif;padding:80px'><h1>MENU</h1>"
                                 "<a id='out' href='../../secret.html'>out</a> "
                                 "<a id='web' href='https://example.com/lesson.html'>web</a> "
                                 "<a id='missing' href='missing.html'>missing</a> "
                                 "<a id='deck' href='animals.html'>deck</a></body>"));
        writeFile(content + QStringLiteral("/flashcards/animals.html"),
                  QStringLiteral("<body>ANIMALS</body>"));
        auto view = show(QStringLiteral("FlashcardsWebViewPage.qml"),
                         {{QStringLiteral("entryPath"), content + QStringLiteral("/flashcards/index.html")}});
        QVERIFY(view->rootObject());
        auto *page = view->rootObject()->findChild<FlashcardsWebViewPage *>();
        auto *button = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("homeBackButton"));
        QVERIFY(page && button);
        // The newest player belongs to the page just opened. With four players in the list its
        // name in the log is "player3".
        const int player = int(audio.players.size()) - 1;
        const QString narration = QStringLiteral("player%1 playAsset flashcard.mp3 1").arg(player);
        QVERIFY(waitUntil([&] { return audio.log->contains(narration); }, 20000));
        // Together with the log size on the next line this records the narration's state before
        // the links are tried. A restarted narration would change one or the other.
        const int generation = page->pageVoiceGeneration();
        const qsizetype logged = audio.log->size();
        QObject *webView = page->webView()->parent(); // the controller lives in its view

        for (const char *link : {"out", "web", "missing"}) {
            // Counted anew for each link, so that a refusal logged for the previous link cannot
            // pass for this one.
            const qsizetype refusals = webLog.filter(QStringLiteral("Navigation refused")).size();
            run(page->controller()->runJavaScript(
                QStringLiteral("document.getElementById('%1').click();").arg(QLatin1String(link))));
            QVERIFY2(waitUntil([&] {
                         return webLog.filter(QStringLiteral("Navigation refused")).size() > refusals;
                     }),
                     link);
            // The refusal is logged while the web view may still be busy with the attempt. The
            // button and the path are looked at only after it has settled.
            QVERIFY(waitUntil([&] { return !webView->property("loading").toBool(); }));
            QVERIFY2(button->isVisible(), link);
            QCOMPARE(button->property("label").toString(), QStringLiteral("Back to home"));
            QVERIFY(page->currentPagePath().endsWith(QLatin1String("/flashcards/index.html")));
        }
        QCOMPARE(run(page->controller()->runJavaScriptReturningResult(
                         QStringLiteral("document.querySelector('h1').textContent")))
                     .toString(),
                 QStringLiteral("MENU"));
        keepScreenshot(*view, QStringLiteral("content-page-after-refused-links.png"));
        // The clip was neither stopped nor replaced, and its cycle goes on.
        QCOMPARE(page->pageVoiceGeneration(), generation);
        QCOMPARE(page->currentPageVoiceAsset(), std::optional<QString>(QStringLiteral("flashcard.mp3")));
        // Nothing at all was logged since the mark, so the three refusals caused no stop, release
        // or new start.
        QCOMPARE(audio.log->mid(logged), QStringList());
        // Lets the fake clip end, after which the page must start the same clip again. The search
        // begins at the mark, so the first start does not count.
        audio.players[player]->finishSound();
        QVERIFY(waitUntil([&] { return audio.log->mid(logged).contains(narration); }, 20000));

        // A link that leads somewhere still changes the page.
        run(page->controller()->runJavaScript(QStringLiteral("document.getElementById('deck').click();")));
        QVERIFY(waitUntil(
            [&] { return page->currentPagePath().endsWith(QLatin1String("/flashcards/animals.html")); },
            20000));
        // A deck page has neither the home button nor a narration. The button is checked at once,
        // while the end of the narration is waited for.
        QVERIFY(!button->isVisible());
        QVERIFY(waitUntil([&] { return !page->currentPageVoiceAsset(); }));
    }

    void removalMutesThePageWhileItsViewLives()
    {
        QTemporaryDir content;
        // The elements have no source, as only their muted and volume values matter. Their ids
        // also make them reachable as the script variables v and a used below.
        writeFile(content.filePath(QStringLiteral("songs/index.html")),
                  QStringLiteral("<body><video id='v'></video><audio id='a'></audio></body>"));
        QQuickView view;
        useAppQmlModule(*view.engine());
        view.resize(1280, 720);
        // The stack is built from text, as the test needs nothing but the stack itself in its
        // window.
        QQmlComponent stackComponent(view.engine());
        stackComponent.setData("import QtQuick\nimport Brimble\n"
                               "PageStack { reverseMs: 0 }\n",
                               QUrl());
        std::unique_ptr<QQuickItem> stack(qobject_cast<QQuickItem *>(stackComponent.create()));
        QVERIFY2(stack, qPrintable(stackComponent.errorString()));
        stack->setParentItem(view.contentItem());
        stack->setSize(QSizeF(1280, 720));
        // The stack destroys a page once it has left. The page goes onto the stack inside
        // a holder that passes the stack's word on and then lets the page go, so that the
        // test can look into the page after its removal.
        const QString holderFile = content.filePath(QStringLiteral("Holder.qml"));
        // Written to a file because the stack is given a URL to load. The holder forwards the
        // removal to the page first and detaches it afterwards, so the page gets the word while it
        // is still in place.
        writeFile(holderFile, QStringLiteral("import QtQuick\n"
                                             "Item {\n"
                                             "  property Item page\n"
                                             "  function removedFromStack() {\n"
                                             "    page.removedFromStack()\n"
                                             "    page.parent = null\n"
                                             "  }\n"
                                             "}\n"));
        QQmlComponent pageComponent(
            view.engine(), QUrl(QStringLiteral("qrc:/qt/qml/Brimble/viewer/FlashcardsWebViewPage.qml")));
        // The test owns the page through this pointer. The stack only knows the holder, so
        // destroying the holder does not take the page with it.
        std::unique_ptr<QQuickItem> pageItem(
            qobject_cast<QQuickItem *>(pageComponent.createWithInitialProperties(
                {{QStringLiteral("entryPath"), content.filePath(QStringLiteral("songs/index.html"))}})));
        QVERIFY2(pageItem, qPrintable(pageComponent.errorString()));
        const QUrl holderUrl = QUrl::fromLocalFile(holderFile);
        // An empty holder goes in first, so that the later pop has a page to return to. The
        // arguments are passed as QVariant because the QML function takes untyped parameters.
        QMetaObject::invokeMethod(stack.get(), "push", Q_ARG(QVariant, holderUrl),
                                  Q_ARG(QVariant, QVariantMap()), Q_ARG(QVariant, QVariant()),
                                  Q_ARG(QVariant, true));
        // The second holder receives the page as its property, which is what its
        // removedFromStack() calls.
        const QVariantMap holding{{QStringLiteral("page"), QVariant::fromValue<QObject *>(pageItem.get())}};
        QMetaObject::invokeMethod(stack.get(), "push", Q_ARG(QVariant, holderUrl), Q_ARG(QVariant, holding),
                                  Q_ARG(QVariant, QVariant()), Q_ARG(QVariant, true));
        // The newest entry is the last child of the stack, so this is the holder with the page and
        // not the empty one below it.
        QQuickItem *holder = stack->childItems().last();
        // The property only refers to the page. Making the page a visual child of the holder is
        // what puts it into the window.
        pageItem->setParentItem(holder);
        pageItem->setSize(QSizeF(1280, 720));
        view.show();
        auto *page = pageItem->findChild<FlashcardsWebViewPage *>();
        QVERIFY(page);
        // The page has finished loading once its narration starts (the page scripts of
        // that event have been sent to the page before it).
        const QString narration =
            QStringLiteral("player%1 playAsset songs.mp3 1").arg(audio.players.size() - 1);
        QVERIFY(waitUntil([&] { return audio.log->contains(narration); }, 20000));

        // The pop makes the stack tell the holder that it is removed, and the holder passes this
        // on to the page.
        QMetaObject::invokeMethod(stack.get(), "pop");
        // The removed page is back in the window only so that the test can ask it.
        pageItem->setParentItem(view.contentItem());
        pageItem->setVisible(true);
        QString media;
        QVERIFY2(waitUntil(
                     [&] {
                         try {
                             // Both elements are read in one call, giving "true,0,true,0" once the
                             // video and then the audio element are muted with volume 0.
                             media = run(page->controller()->runJavaScriptReturningResult(
                                             QStringLiteral("[v.muted, v.volume, a.muted, a.volume].join()")))
                                         .toString();
                         } catch (const std::exception &e) {
                             // Keeps the error text, so that a failed wait reports why the page
                             // could not answer and not just an empty value.
                             media = QString::fromUtf8(e.what());
                         }
                         return media == QLatin1String("true,0,true,0");
                     },
                     20000),
                 qPrintable(media));
        // The removal also gives back the narration's player, besides silencing the elements in
        // the page.
        QVERIFY(audio.log->contains(QStringLiteral("player%1 release").arg(audio.players.size() - 1)));
    }

    void videoPage()
    {
        // The address points at the local machine and at a film that is not there, so the test
        // needs no network and loading must end in failure.
        auto view = show(QStringLiteral("VideoPlayerPage.qml"),
                         {{QStringLiteral("videoUrl"), QStringLiteral("http://127.0.0.1:9/missing.mp4")},
                          {QStringLiteral("thumbnailUrl"), QString()}});
        QVERIFY(view->rootObject());
        auto *page = view->rootObject()->findChild<VideoPlayerPage *>();
        auto *button = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("backButton"));
        QVERIFY(page && button);
        QCOMPARE(button->property("label").toString(), QStringLiteral("Back to songs"));
        QVERIFY(waitUntil(
            [&] {
                // The script fails as long as the player document or its panel does not exist yet,
                // which counts as not shown. The limit of 20 seconds is longer than the document's
                // own loading timeout of 15000 ms.
                try {
                    return run(page->controller()->runJavaScriptReturningResult(
                                   QStringLiteral("!document.getElementById('retryPanel').hidden")))
                        .toBool();
                } catch (const std::exception &) {
                    return false;
                }
            },
            20000));
        QTest::qWait(500);
        keepScreenshot(*view, QStringLiteral("video-page-failed.png"));
    }

    // A folder as the content server (a mirror on a USB stick), in either spelling, and
    // no network server: a song tapped on the songs page opens the video page, which
    // shows the song's picture and plays it from the folder. The page reads the media
    // folder and nothing beside it, not even through a link inside it.
    void songPlaysFromAFolderServer_data()
    {
        QTest::addColumn<bool>("asUrl");
        QTest::newRow("folder path") << false;
        QTest::newRow("file URL") << true;
    }
    void songPlaysFromAFolderServer()
    {
        QFETCH(bool, asUrl);
        QTemporaryDir server;
        QTemporaryDir content;
        // The parent of the media folder. Files placed here sit right beside what the page may
        // read, which is what the blocked probes below need.
        const QString assets = server.filePath(QStringLiteral("resource/brimbleeduction/assets"));
        const QString media = server.path() + QLatin1String(kContentServerMediaPath);
        QVERIFY(QDir().mkpath(media));
        for (const char *name : {"song-twinkle.mp4", "song-twinkle.jpg"})
            QVERIFY(QFile::copy(QStringLiteral(BRIMBLE_MEDIA_DIR "/") + QLatin1String(name),
                                media + u'/' + QLatin1String(name)));
        // A copy of the film that does play, so a failure to load it comes from its place and not
        // from its content. The two small PNG files serve the same purpose for pictures.
        QVERIFY(
            QFile::copy(media + QStringLiteral("/song-twinkle.mp4"), assets + QStringLiteral("/beside.mp4")));
        QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(assets + QStringLiteral("/beside.png")));
        QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(server.filePath(QStringLiteral("root.png"))));
        // These links lie inside the media folder but point out of it, so they are blocked only if
        // the target of a link decides and not the path in the address.
        QVERIFY(QFile::link(assets + QStringLiteral("/beside.mp4"), media + QStringLiteral("/link.mp4")));
        QVERIFY(QFile::link(assets + QStringLiteral("/beside.png"), media + QStringLiteral("/link.png")));
        // The real songs pack is used with its shared files, so the tap below runs the page's own
        // scripts.
        for (const char *pack : {"songs", "shared_assets"})
            QVERIFY(copyTree(QStringLiteral(BRIMBLE_PACK_SOURCE_DIR "/") + QLatin1String(pack),
                             content.filePath(QLatin1String(pack))));

        qputenv("BRIMBLE_CONTENT_SERVER",
                asUrl ? QUrl::fromLocalFile(server.path()).toEncoded() : server.path().toUtf8());
        // Runs on each way out of the function, including a failed check that returns early, so
        // the address does not leak into the next row or test.
        const auto restore = qScopeGuard([] { qunsetenv("BRIMBLE_CONTENT_SERVER"); });

        // The songs page in the content page, as the app shows it.
        auto contentView =
            show(QStringLiteral("FlashcardsWebViewPage.qml"),
                 {{QStringLiteral("entryPath"), content.filePath(QStringLiteral("songs/songs_eng.html"))}});
        QVERIFY(contentView->rootObject());
        auto *contentPage = contentView->rootObject()->findChild<FlashcardsWebViewPage *>();
        QVERIFY(contentPage);
        // The navigator is shared, so routes from the first data row are still on its stack in the
        // second. Only a larger count shows the new one.
        const std::size_t routes = navigator->stack.size();
        QVERIFY(waitUntil(
            [&] {
                // Returns false until both the tile and the page's Brimble object exist, since a
                // click before that would go nowhere. The click and the true result come from the
                // same call, so the polling ends with one tap.
                return pageValue(
                           contentPage->controller(),
                           QStringLiteral("(function () { var tile = document.querySelector("
                                          "'[data-video=\"song-twinkle\"]'); if (!tile || !window.Brimble)"
                                          " return false; tile.click(); return true; })()"))
                    .toBool();
            },
            20000));
        QVERIFY(waitUntil([&] { return navigator->stack.size() > routes; }, 20000));
        const PageRoute route = navigator->stack.back().route;
        QCOMPARE(route.page, QStringLiteral("VideoPlayerPage.qml"));
        // The page must hand over the film's address in its fully encoded form, whichever way the
        // server folder was spelled.
        QCOMPARE(
            route.properties.value(QStringLiteral("videoUrl")).toString(),
            QUrl::fromLocalFile(media + QStringLiteral("/song-twinkle.mp4")).toString(QUrl::FullyEncoded));

        // Opened with the very properties of the recorded route, so this also checks that they are
        // enough to build a working video page.
        auto videoView = show(QStringLiteral("VideoPlayerPage.qml"), route.properties);
        QVERIFY(videoView->rootObject());
        auto *page = videoView->rootObject()->findChild<VideoPlayerPage *>();
        QVERIFY(page);
        // The picture shows while the video loads, and the video gets ready to play.
        QVERIFY2(waitUntil(
                     [&] {
                         // A readyState of 2 or more means that the current frame is available.
                         // For the picture, complete is true after a failed load as well, so the
                         // natural width is needed to show that it was decoded.
                         return pageValue(
                                    page->controller(),
                                    QStringLiteral("(function () { var v = document.getElementById('player'),"
                                                   " t = document.querySelector('.thumbnail');"
                                                   " return !!v && v.readyState >= 2 && !!t &&"
                                                   " t.complete && t.naturalWidth > 0; })()"))
                             .toBool();
                     },
                     20000),
                 qPrintable(pageValue(page->controller(),
                                      QStringLiteral("document.getElementById('retryMessage').textContent"))
                                .toString()));

        // A tap on the video plays it (sound needs the child's gesture).
        run(page->controller()->runJavaScript(
            QStringLiteral("window.played = false; document.getElementById('player').addEventListener("
                           "'playing', function () { window.played = true; });")));
        QVERIFY(waitUntil(
            [&] {
                // A real mouse event in the middle of the 1280 by 720 window. A click sent from a
                // script would not count as a user gesture for the engine's autoplay rules.
                QTest::mouseClick(videoView.get(), Qt::LeftButton, {}, QPoint(640, 360));
                // Each click gets five seconds to take effect, and the outer loop clicks again if
                // playback has not begun. A current time above 0 shows that the film moves and was
                // not merely told to play.
                return waitUntil(
                    [&] {
                        return pageValue(
                                   page->controller(),
                                   QStringLiteral("(function () { var v = document.getElementById('player');"
                                                  " return window.played && !v.paused && v.currentTime > 0;"
                                                  " })()"))
                            .toBool();
                    },
                    5000);
            },
            20000));
        // Compared with a true QVariant and not through toBool(), so the empty value of a failed
        // script cannot be mistaken for an answer.
        QCOMPARE(
            pageValue(page->controller(), QStringLiteral("document.getElementById('retryPanel').hidden")),
            QVariant(true));
        QTest::qWait(500);
        keepScreenshot(*videoView, QStringLiteral("video-page-folder-playing.png"));

        const auto url = [](const QString &path) {
            return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
        };
        // Each entry is a name and an address. The first is a control that must load, which shows
        // that the probing itself works. The relative address is resolved against the document's
        // base, the server folder, and so leads to the same file as besidePicture.
        const QJsonArray probes{
            QJsonArray{QStringLiteral("picture"), url(media + QStringLiteral("/song-twinkle.jpg"))},
            QJsonArray{QStringLiteral("besidePicture"), url(assets + QStringLiteral("/beside.png"))},
            QJsonArray{QStringLiteral("besideVideo"), url(assets + QStringLiteral("/beside.mp4"))},
            QJsonArray{QStringLiteral("rootPicture"), url(server.filePath(QStringLiteral("root.png")))},
            QJsonArray{QStringLiteral("linkPicture"), url(media + QStringLiteral("/link.png"))},
            QJsonArray{QStringLiteral("linkVideo"), url(media + QStringLiteral("/link.mp4"))},
            QJsonArray{QStringLiteral("relative"),
                       QStringLiteral("resource/brimbleeduction/assets/beside.png")}};
        // A JSON array is also a valid JavaScript array, so the list can take the place of %1
        // directly. Percent signs in the encoded addresses are not looked at again by arg().
        run(page->controller()->runJavaScript(
            QString::fromLatin1(kReadProbes)
                .arg(QString::fromUtf8(QJsonDocument(probes).toJson(QJsonDocument::Compact)))));
        // The script sets readable to null first and to a string only after the last probe has
        // ended, so the type tells when the result is complete.
        QVERIFY(waitUntil(
            [&] {
                return pageValue(page->controller(), QStringLiteral("typeof window.readable === 'string'"))
                    .toBool();
            },
            20000));
        // The outcomes can be compared as one fixed string because Promise.all() keeps the order
        // of the list, whichever probe ends first.
        QCOMPARE(
            pageValue(page->controller(), QStringLiteral("window.readable")).toString(),
            QStringLiteral("picture:loaded besidePicture:blocked besideVideo:blocked rootPicture:blocked "
                           "linkPicture:blocked linkVideo:blocked relative:blocked"));
    }
};

// Written out by hand because the web engine has to be initialised before the application object
// is created. The GUI application is needed here since the tests open real windows.
int main(int argc, char **argv)
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    ViewerScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_viewer_screens.moc"
