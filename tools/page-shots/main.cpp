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
#include <QObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <cstdio>
#include <optional>

namespace {

void pause(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 16);
    }
}

// What the program tells the page's view and hears back from it, as typed
// properties and signals that the view's QML binds to.
class PageDriver : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url NOTIFY urlChanged)

public:
    QUrl url() const { return _url; }
    bool loaded() const { return _loaded; }

    void open(const QUrl &url)
    {
        _loaded = false;
        _url = url;
        emit urlChanged();
    }

    // Called by the view when a load of the current address ends.
    Q_INVOKABLE void loadEnded(const QUrl &url, bool succeeded)
    {
        if (url == _url)
            _loaded = succeeded;
    }

signals:
    void urlChanged();
    void scriptRequested(const QString &script);

private:
    QUrl _url;
    bool _loaded = false;
};

bool waitForLoad(const PageDriver &driver, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limitMs) {
        if (driver.loaded())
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

struct Options {
    int width = 0;
    int height = 0;
    int waitMs = 0;
    QString click;
    QString script;
    QString out;
    QStringList pages;
};

// Reads the command line; nothing here needs a display, so --help and mistakes are
// answered on any machine. Returns an exit code when the program should stop.
std::optional<int> parseArguments(const QStringList &arguments, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Saves pictures of HTML pages as Qt WebEngine shows them (needs a display)."));
    const QCommandLineOption helpOption = parser.addHelpOption();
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
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "brimble-page-shots: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    const QStringList size = parser.value(sizeOption).split(QLatin1Char('x'));
    bool widthOk = false;
    bool heightOk = false;
    bool waitOk = false;
    options.width = size.value(0).toInt(&widthOk);
    options.height = size.value(1).toInt(&heightOk);
    options.waitMs = parser.value(waitOption).toInt(&waitOk);
    if (size.size() != 2 || !widthOk || !heightOk || options.width <= 0 || options.height <= 0 || !waitOk ||
        options.waitMs < 0 || !parser.isSet(outOption) || parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "brimble-page-shots: give --out DIR, pages, --size as WxH and --wait as "
                             "milliseconds (see --help)\n");
        return 2;
    }
    options.click = parser.value(clickOption);
    options.script = parser.value(scriptOption);
    options.out = parser.value(outOption);
    options.pages = parser.positionalArguments();
    return std::nullopt;
}

// A left click at "X,Y" of the window.
void clickAt(QQuickView &window, const QString &click)
{
    const QStringList xy = click.split(QLatin1Char(','));
    const QPoint at(xy.value(0).toInt(), xy.value(1).toInt());
    QMouseEvent press(QEvent::MouseButtonPress, at, window.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, window.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &press);
    QCoreApplication::sendEvent(&window, &release);
}

// Saves what the window shows as OUT/FOLDER-PAGE.png; false (and a line on stderr)
// when it cannot be written.
bool savePicture(QQuickView &window, const QFileInfo &page, const QString &out)
{
    // The view hands over its newest frame only when the window renders: grab once to
    // have it render, give the page a moment, then keep the second picture.
    window.grabWindow();
    pause(400);
    const QString name =
        page.dir().dirName() + QLatin1Char('-') + page.completeBaseName() + QStringLiteral(".png");
    const QString target = QDir(out).filePath(name);
    if (window.grabWindow().save(target))
        return true;
    std::fprintf(stderr, "brimble-page-shots: cannot write %s\n", qPrintable(target));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    {
        // A plain application for the arguments: the GUI one needs a display.
        const QCoreApplication arguments(argc, argv);
        if (const auto exitCode = parseArguments(QCoreApplication::arguments(), options))
            return *exitCode;
    }
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    const int width = options.width;
    const int height = options.height;
    const int waitMs = options.waitMs;
    QDir().mkpath(options.out);

    PageDriver driver; // outlives the view, whose bindings read it
    QQuickView window;
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent component(window.engine());
    component.setData(QByteArray("import QtQuick\nimport QtWebEngine\n"
                                 "WebEngineView {\n"
                                 "  width: 800; height: 600\n"
                                 "  url: driver.url\n"
                                 "  onLoadingChanged: (info) => {\n"
                                 "    if (info.status === WebEngineView.LoadSucceededStatus)\n"
                                 "      driver.loadEnded(info.url, true)\n"
                                 "  }\n"
                                 "  Connections {\n"
                                 "    target: driver\n"
                                 "    function onScriptRequested(script) { runJavaScript(script) }\n"
                                 "  }\n"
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
    context->setContextProperty(QStringLiteral("driver"), &driver);
    QObject *root = component.create(context);
    if (!root) {
        std::fprintf(stderr, "brimble-page-shots: %s\n", qPrintable(component.errorString()));
        return 1;
    }
    window.setContent(QUrl(), &component, root);
    window.resize(width, height);
    window.show();

    int failures = 0;
    for (const QString &page : options.pages) {
        const QFileInfo info(page);
        driver.open(QUrl::fromLocalFile(info.absoluteFilePath()));
        if (!waitForLoad(driver, 15000)) {
            std::fprintf(stderr, "brimble-page-shots: %s did not finish loading\n", qPrintable(page));
            ++failures;
            continue;
        }
        if (!options.script.isEmpty())
            emit driver.scriptRequested(options.script);
        pause(waitMs);
        if (!options.click.isEmpty()) {
            clickAt(window, options.click);
            pause(waitMs);
        }
        if (!savePicture(window, info, options.out))
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}

#include "main.moc"
