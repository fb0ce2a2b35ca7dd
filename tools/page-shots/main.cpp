// brimble-page-shots: opens HTML pages in Qt WebEngine at a given window size and
// saves what they show as PNG files, so the sample packs can be looked at without
// the app. Needs a display (run it under xvfb-run on a machine without one).
//
//   brimble-page-shots [--size 1920x1080] [--wait 1200] [--click X,Y] --out DIR PAGE.html...
//
// Each picture is named after the page's folder and file ("songs-songs_eng.png").
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>

namespace {

void pause(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 16);
    }
}

bool waitForLoad(QObject *view, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    pause(100);
    while (timer.elapsed() < limitMs) {
        if (!view->property("loading").toBool() && view->property("loadProgress").toInt() == 100)
            return true;
        pause(30);
    }
    return false;
}

// Stand-ins for the app's page channels, so pages behave as they do in the app.
constexpr char channelStubs[] = R"JS(
(function () {
  ['SpeakWordChannel', 'VideoPlayerChannel', 'SaveImageChannel'].forEach(function (name) {
    window[name] = { postMessage: function (text) { console.log(name + ': ' + String(text).slice(0, 120)); } };
  });
})();
)JS";

} // namespace

int main(int argc, char *argv[])
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Saves pictures of HTML pages as Qt WebEngine shows them."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Window size, WxH."),
                                        QStringLiteral("size"), QStringLiteral("1920x1080"));
    const QCommandLineOption waitOption(QStringLiteral("wait"),
                                        QStringLiteral("Milliseconds to wait after loading."),
                                        QStringLiteral("ms"), QStringLiteral("1200"));
    const QCommandLineOption clickOption(
        QStringLiteral("click"), QStringLiteral("Click at X,Y before the picture."), QStringLiteral("x,y"));
    const QCommandLineOption scriptOption(
        QStringLiteral("script"), QStringLiteral("JavaScript to run after loading, before the picture."),
        QStringLiteral("js"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder for the pictures."),
                                       QStringLiteral("dir"));
    parser.addOptions({sizeOption, waitOption, clickOption, scriptOption, outOption});
    parser.addPositionalArgument(QStringLiteral("pages"), QStringLiteral("HTML files to open."));
    parser.process(app);

    const QStringList size = parser.value(sizeOption).split(QLatin1Char('x'));
    if (size.size() != 2 || !parser.isSet(outOption) || parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "brimble-page-shots: give --out DIR, pages, and --size as WxH\n");
        return 2;
    }
    const int width = size[0].toInt();
    const int height = size[1].toInt();
    const int waitMs = parser.value(waitOption).toInt();
    QDir().mkpath(parser.value(outOption));

    QQuickView window;
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent component(window.engine());
    component.setData(QByteArray("import QtQuick\nimport QtWebEngine\n"
                                 "WebEngineView {\n"
                                 "  width: 800; height: 600\n"
                                 "  onJavaScriptConsoleMessage: (level, message, line, source) =>"
                                 "    console.log('page:', message, source + ':' + line)\n"
                                 "  Component.onCompleted: {\n"
                                 "    var s = WebEngine.script(); s.name = 'channels';\n"
                                 "    s.injectionPoint = WebEngineScript.DocumentCreation;\n"
                                 "    s.worldId = WebEngineScript.MainWorld; s.sourceCode = stubs;\n"
                                 "    userScripts.insert(s)\n"
                                 "  }\n"
                                 "}\n"),
                      QUrl(QStringLiteral("qrc:/page-shots.qml")));
    QQmlContext *context = new QQmlContext(window.engine(), &window);
    context->setContextProperty(QStringLiteral("stubs"), QString::fromUtf8(channelStubs));
    QObject *root = component.create(context);
    if (!root) {
        std::fprintf(stderr, "brimble-page-shots: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    window.setContent(QUrl(), &component, root);
    window.resize(width, height);
    window.show();

    int failures = 0;
    for (const QString &page : parser.positionalArguments()) {
        const QFileInfo info(page);
        root->setProperty("url", QUrl::fromLocalFile(info.absoluteFilePath()));
        if (!waitForLoad(root, 15000)) {
            std::fprintf(stderr, "brimble-page-shots: %s did not finish loading\n", qPrintable(page));
            ++failures;
            continue;
        }
        if (parser.isSet(scriptOption))
            QMetaObject::invokeMethod(root, "runJavaScript", Q_ARG(QString, parser.value(scriptOption)));
        pause(waitMs);
        if (parser.isSet(clickOption)) {
            const QStringList xy = parser.value(clickOption).split(QLatin1Char(','));
            const QPoint at(xy.value(0).toInt(), xy.value(1).toInt());
            QMouseEvent press(QEvent::MouseButtonPress, at, window.mapToGlobal(at), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, at, window.mapToGlobal(at), Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &press);
            QCoreApplication::sendEvent(&window, &release);
            pause(waitMs);
        }
        // The view hands over its newest frame only when the window renders: grab
        // once to have it render, give the page a moment, then keep the second picture.
        window.grabWindow();
        pause(400);
        const QString name =
            info.dir().dirName() + QLatin1Char('-') + info.completeBaseName() + QStringLiteral(".png");
        const QString target = QDir(parser.value(outOption)).filePath(name);
        if (!window.grabWindow().save(target)) {
            std::fprintf(stderr, "brimble-page-shots: cannot write %s\n", qPrintable(target));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
