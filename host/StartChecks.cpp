#include "StartChecks.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QVariantMap>

#include <cstdio>
#include <memory>

#include <unistd.h>

#ifndef BRIMBLE_VERSION
#error "the build defines the program's version"
#endif

namespace brimble {

namespace {

constexpr auto kProgramName = "brimble_education";
constexpr auto kWebEngineArguments = "--webEngineArgs";

// The help text, kept in one file from which the manual page is made too.
QByteArray helpText()
{
    QFile file(QStringLiteral(":/brimble_education/help.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// QTWEBENGINE_CHROMIUM_FLAGS split as the web engine splits it: at spaces, except
// inside double quotes, which are dropped.
QStringList splitChromiumFlags(const QString &flags)
{
    QStringList switches;
    QString current;
    bool quoted = false;
    bool inWord = false;
    for (const QChar c : flags) {
        if (c == u'"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == u' ' && !quoted) {
            if (inWord)
                switches.append(current);
            current.clear();
            inWord = false;
        } else {
            current += c;
            inWord = true;
        }
    }
    if (inWord && !current.isEmpty())
        switches.append(current);
    return switches;
}

// Chromium takes a switch with one dash or two, and with or without a value.
bool containsNoSandbox(const QStringList &switches)
{
    static const QRegularExpression noSandbox(QStringLiteral("^--?no-sandbox(=.*)?$"));
    for (const QString &candidate : switches) {
        if (noSandbox.match(candidate).hasMatch())
            return true;
    }
    return false;
}

// Whether a window can be shown: a display to connect to, or a platform named that
// shows windows somewhere (not one that draws nowhere, where the window would wait for
// a close that cannot come).
bool windowCanBeShown()
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(u':', 0, 0);
    if (platform.startsWith(QStringLiteral("offscreen")) || platform.startsWith(QStringLiteral("minimal")))
        return false;
    if (!platform.isEmpty())
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

constexpr auto kRefusalTitle = "Brimble Education cannot start as root";
constexpr auto kRefusalText =
    "It was started by root, the administrator. Its lessons are shown by a web engine "
    "(Qt WebEngine, built on Chromium) that does not run as root with its sandbox on, and "
    "without that sandbox children's pages would run with every right on this machine.\n\n"
    "Start Brimble Education as an ordinary user: log in as that user, or start it from "
    "that user's menu or terminal.";

// The window: the reason, and a button (or Escape, Enter) that closes it.
constexpr auto kRefusalWindow = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Window {
    id: window
    required property string heading
    required property string message
    title: "Brimble Education"
    width: 640
    height: 340
    minimumWidth: 420
    minimumHeight: 260
    visible: true
    color: "#f5f5f5"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 18
        focus: true
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                window.close()
        }

        Label {
            text: window.heading
            font.pixelSize: 22
            font.bold: true
            color: "#202020"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            text: window.message
            font.pixelSize: 16
            color: "#303030"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        Button {
            text: "Close"
            Layout.alignment: Qt.AlignRight
            onClicked: window.close()
        }
    }
}
)";

} // namespace

QStringList programArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

QStringList ownArguments(const QStringList &arguments)
{
    const qsizetype engine = arguments.indexOf(QLatin1String(kWebEngineArguments));
    return engine < 0 ? arguments : arguments.mid(0, engine);
}

std::optional<int> answerHelpOrVersion(const QStringList &arguments)
{
    QCommandLineParser parser;
    // "-platformtheme" and the other switches of Qt's are single words, not -p -l ... -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Help."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Version."));
    parser.addOptions({help, version});
    // Other switches (ours, Qt's) are looked at once the application object exists.
    parser.parse(ownArguments(arguments));
    if (parser.isSet(help)) {
        const QByteArray text = helpText();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", kProgramName, BRIMBLE_VERSION);
        std::fflush(stdout);
        return 0;
    }
    return std::nullopt;
}

WebEngineStart currentWebEngineStart(const QStringList &arguments)
{
    WebEngineStart start;
    start.root = ::geteuid() == 0 || ::getuid() == 0;
    start.disableSandboxSet = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
    if (qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        start.chromiumFlags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
    start.arguments = arguments;
    return start;
}

bool refusesToStart(const WebEngineStart &start)
{
    if (!start.root || start.disableSandboxSet)
        return false;
    // The web engine takes its switches from the variable when it is set, and then
    // ignores the program's arguments.
    if (start.chromiumFlags)
        return !containsNoSandbox(splitChromiumFlags(*start.chromiumFlags));
    const qsizetype engine = start.arguments.indexOf(QLatin1String(kWebEngineArguments));
    return engine < 0 || !containsNoSandbox(start.arguments.mid(engine + 1));
}

QString rootRefusalLine()
{
    return QStringLiteral(
        "brimble_education: not started: run as root, the web engine that shows the lessons (Qt WebEngine's "
        "Chromium) cannot run with its sandbox, and the app does not run children's pages without it. Start "
        "brimble_education as an ordinary user (on a test machine only, QTWEBENGINE_DISABLE_SANDBOX=1 turns "
        "the sandbox off).");
}

int refuseToStart(int &argc, char **argv)
{
    const QByteArray line = rootRefusalLine().toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (!windowCanBeShown())
        return 1;
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Brimble Education"));
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(kRefusalWindow, QUrl());
    const std::unique_ptr<QObject> window(component.createWithInitialProperties(
        {{QStringLiteral("heading"), QString::fromLatin1(kRefusalTitle)},
         {QStringLiteral("message"), QString::fromLatin1(kRefusalText)}}));
    if (!window) {
        std::fprintf(stderr, "brimble_education: the window that says so cannot be shown: %s\n",
                     qPrintable(component.errorString()));
        return 1;
    }
    app.exec();
    return 1;
}

} // namespace brimble
