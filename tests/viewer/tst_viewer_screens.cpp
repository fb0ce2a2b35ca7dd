// The content page and the video page as the app shows them: their QML views with the
// real web view, fake services around them. Set BRIMBLE_SCREENSHOT_DIR to keep PNGs.
#include "FakeWebView.h"
#include "Fakes.h"
#include "TestSupport.h"
#include "shell/QmlModule.h"

#include "platform/PlatformServices.h"
#include "viewer/FlashcardsWebViewPage.h"
#include "viewer/VideoPlayerPage.h"
#include "webview/QtWebView.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

using namespace brimble;
using namespace brimble::test;

namespace {
void writeFile(const QString &path, const QString &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content.toUtf8());
}

// Collects the lines of the web view's log category.
QStringList webLog;
QtMessageHandler previousHandler = nullptr;
void collectWebLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QLatin1String(context.category) == QLatin1String("brimble.web"))
        webLog << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

void keepScreenshot(QQuickView &view, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRIMBLE_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    view.grabWindow().save(QDir(dir).filePath(name));
}
} // namespace

class ViewerScreensTest : public QObject {
    Q_OBJECT
    IsolatedHome home;
    FakeAudioFactory audio;
    std::shared_ptr<FakeNavigator> navigator = std::make_shared<FakeNavigator>();

    std::unique_ptr<QQuickView> show(const QString &page, const QVariantMap &properties)
    {
        auto view = std::make_unique<QQuickView>();
        useAppQmlModule(*view->engine());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(1280, 720);
        view->setInitialProperties(properties);
        view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Brimble/viewer/") + page));
        if (view->status() != QQuickView::Ready)
            qWarning() << view->errors();
        view->show();
        return view;
    }

private slots:
    void initTestCase()
    {
        previousHandler = qInstallMessageHandler(collectWebLog);
        PlatformServices::instance().reset();
        registerWebViewPlugin();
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
        auto *page = view->rootObject()->findChild<FlashcardsWebViewPage *>();
        auto *button = view->rootObject()->findChild<QQuickItem *>(QStringLiteral("homeBackButton"));
        QVERIFY(page && button);
        QVERIFY(waitUntil(
            [&] { return page->currentPagePath().endsWith(QLatin1String("/songs/index.html")); }, 20000));
        QVERIFY(button->isVisible());
        QCOMPARE(button->property("label").toString(), QStringLiteral("Back to home"));
        QCOMPARE(button->width(), 48.0);
        QCOMPARE(button->position(), QPointF(12, 12));
        QVERIFY(
            waitUntil([&] { return audio.log->contains(QStringLiteral("player0 playAsset songs.mp3 1")); }));
        QTest::qWait(500);
        keepScreenshot(*view, QStringLiteral("content-page-menu.png"));

        run(page->controller()->runJavaScript(QStringLiteral("document.getElementById('eng').click();")));
        QVERIFY(waitUntil(
            [&] { return page->currentPagePath().endsWith(QLatin1String("/songs/songs_eng.html")); }, 20000));
        QCOMPARE(button->property("label").toString(), QStringLiteral("Back to song menu"));
        QVariant handled;
        QMetaObject::invokeMethod(view->rootObject(), "handleSystemBack", Q_RETURN_ARG(QVariant, handled));
        QCOMPARE(handled.toBool(), true);
        QVERIFY(waitUntil(
            [&] { return page->currentPagePath().endsWith(QLatin1String("/songs/index.html")); }, 20000));
    }

    // Links the web view refuses (a file outside the content, the network, a file
    // missing from the pack) leave the menu as it was: its button and its narration.
    void refusedNavigationKeepsTheMenu()
    {
        QTemporaryDir root;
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
        const int player = int(audio.players.size()) - 1;
        const QString narration = QStringLiteral("player%1 playAsset flashcard.mp3 1").arg(player);
        QVERIFY(waitUntil([&] { return audio.log->contains(narration); }, 20000));
        const int generation = page->pageVoiceGeneration();
        const qsizetype logged = audio.log->size();
        QObject *webView = page->webView();

        for (const char *link : {"out", "web", "missing"}) {
            const qsizetype refusals = webLog.filter(QStringLiteral("Navigation refused")).size();
            run(page->controller()->runJavaScript(
                QStringLiteral("document.getElementById('%1').click();").arg(QLatin1String(link))));
            QVERIFY2(waitUntil([&] {
                         return webLog.filter(QStringLiteral("Navigation refused")).size() > refusals;
                     }),
                     link);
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
        QCOMPARE(audio.log->mid(logged), QStringList());
        audio.players[player]->finishSound();
        QVERIFY(waitUntil([&] { return audio.log->mid(logged).contains(narration); }, 20000));

        // A link that leads somewhere still changes the page.
        run(page->controller()->runJavaScript(QStringLiteral("document.getElementById('deck').click();")));
        QVERIFY(waitUntil(
            [&] { return page->currentPagePath().endsWith(QLatin1String("/flashcards/animals.html")); },
            20000));
        QVERIFY(!button->isVisible());
        QVERIFY(waitUntil([&] { return !page->currentPageVoiceAsset(); }));
    }

    void removalMutesThePageWhileItsViewLives()
    {
        QTemporaryDir content;
        writeFile(content.filePath(QStringLiteral("songs/index.html")),
                  QStringLiteral("<body><video id='v'></video><audio id='a'></audio></body>"));
        QQuickView view;
        useAppQmlModule(*view.engine());
        view.resize(1280, 720);
        QQmlComponent stackComponent(view.engine());
        stackComponent.setData("import QtQuick\nimport Brimble\n"
                               "PageStack {\n"
                               "  function show(item) { push(item, {}, true) }\n"
                               "  function removeAll() { clear() }\n"
                               "}\n",
                               QUrl());
        std::unique_ptr<QQuickItem> stack(qobject_cast<QQuickItem *>(stackComponent.create()));
        QVERIFY2(stack, qPrintable(stackComponent.errorString()));
        stack->setParentItem(view.contentItem());
        stack->setSize(QSizeF(1280, 720));
        // Pushed as an item of its own, the route stack does not destroy the page, so the
        // test can look into the page after its removal.
        QQmlComponent pageComponent(
            view.engine(), QUrl(QStringLiteral("qrc:/qt/qml/Brimble/viewer/FlashcardsWebViewPage.qml")));
        std::unique_ptr<QQuickItem> pageItem(
            qobject_cast<QQuickItem *>(pageComponent.createWithInitialProperties(
                {{QStringLiteral("entryPath"), content.filePath(QStringLiteral("songs/index.html"))}})));
        QVERIFY2(pageItem, qPrintable(pageComponent.errorString()));
        QMetaObject::invokeMethod(stack.get(), "show",
                                  Q_ARG(QVariant, QVariant::fromValue<QObject *>(pageItem.get())));
        view.show();
        auto *page = pageItem->findChild<FlashcardsWebViewPage *>();
        QVERIFY(page);
        // The page has finished loading once its narration starts (the page scripts of
        // that event have been sent to the page before it).
        const QString narration =
            QStringLiteral("player%1 playAsset songs.mp3 1").arg(audio.players.size() - 1);
        QVERIFY(waitUntil([&] { return audio.log->contains(narration); }, 20000));

        QMetaObject::invokeMethod(stack.get(), "removeAll");
        // The removed page is back in the window only so that the test can ask it.
        pageItem->setParentItem(view.contentItem());
        pageItem->setVisible(true);
        QString media;
        QVERIFY2(waitUntil(
                     [&] {
                         try {
                             media = run(page->controller()->runJavaScriptReturningResult(
                                             QStringLiteral("[v.muted, v.volume, a.muted, a.volume].join()")))
                                         .toString();
                         } catch (const std::exception &e) {
                             media = QString::fromUtf8(e.what());
                         }
                         return media == QLatin1String("true,0,true,0");
                     },
                     20000),
                 qPrintable(media));
        QVERIFY(audio.log->contains(QStringLiteral("player%1 release").arg(audio.players.size() - 1)));
    }

    void videoPage()
    {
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
};

int main(int argc, char **argv)
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    ViewerScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_viewer_screens.moc"
