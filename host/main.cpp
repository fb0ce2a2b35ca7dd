#include "MainWindow.h"
#include "StartChecks.h"
#include "audio/AudioThread.h"
#include "base/AppConfig.h"
#include "base/AppSettings.h"
#include "platform/PlatformServices.h"
#include "shell/AppViewController.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {
constexpr std::chrono::milliseconds kAudioStopLimit{1500};
} // namespace

int main(int argc, char *argv[])
{
    // Before the application object, which needs a display: --help and --version answer
    // without one, and run as root the web engine cannot show the lessons.
    const QStringList arguments = brimble::programArguments(argc, argv);
    if (const std::optional<int> answered = brimble::answerHelpOrVersion(arguments))
        return *answered;
    if (brimble::refusesToStart(brimble::currentWebEngineStart(arguments)))
        return brimble::refuseToStart(argc, argv);

    // The web view shares the OpenGL context of the windows; this must be set up before
    // the application object exists. The web engine's processes start only when a
    // page needs them.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("brimble-education"));
    QGuiApplication::setApplicationDisplayName(QString::fromLatin1(brimble::kAppTitle));
    // The desktop file and icon installed with the app (taskbar icon, Wayland app id).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(brimble::kApplicationId));
    QGuiApplication::setQuitOnLastWindowClosed(true);

    // Qt's own switches are gone from the arguments by now; the web engine's, after
    // --webEngineArgs, are its own. --help and --version were answered above.
    QCommandLineParser parser;
    const QCommandLineOption fullscreen(QStringLiteral("fullscreen"), QStringLiteral("Full screen."));
    parser.addOptions({fullscreen, QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, {}),
                       QCommandLineOption(QStringLiteral("version"), {})});
    if (!parser.parse(brimble::ownArguments(QCoreApplication::arguments()))) {
        std::fprintf(stderr, "brimble_education: %s See --help.\n", qPrintable(parser.errorText()));
        return 2;
    }

    int status = 0;
    {
        QQuickView window;
        window.resize(1280, 720);
        brimble::AppViewController controller(&window);
        brimble::RegisterGeneratedPlugins();
        // The switch, or the setting "fullscreen" (a machine set up for a classroom).
        const bool startFullscreen =
            parser.isSet(fullscreen) || brimble::settingFlag(brimble::kFullscreenSetting, false);
        brimble::setUpMainWindow(window, {startFullscreen});
        // The start-up benchmark: report the moment the splash has been drawn once, and end.
        if (qEnvironmentVariableIntValue("BRIMBLE_EXIT_AFTER_FIRST_FRAME") == 1) {
            QObject::connect(&controller, &brimble::AppViewController::started, &window, [&window] {
                QObject::connect(
                    &window, &QQuickWindow::frameSwapped, &window,
                    [] {
                        std::printf("first-frame-ms %lld\n", QDateTime::currentMSecsSinceEpoch());
                        std::fflush(stdout);
                        std::_Exit(0);
                    },
                    Qt::DirectConnection);
            });
        }
        window.show();
        status = app.exec();
        // The platform services hold Qt objects (D-Bus, network, the route stack): let them
        // go while the application object still exists.
        brimble::PlatformServices::instance().reset();
    }
    // The audio thread started with the first sound (the splash music, after the first
    // frame). The screens are gone and their players have queued their release: the
    // thread ends after it, unless the sound server hangs.
    brimble::stopAudioThread(kAudioStopLimit);
    return status;
}
