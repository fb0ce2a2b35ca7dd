#include "MainWindow.h"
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

namespace {
constexpr std::chrono::milliseconds kAudioStopLimit{1500};
} // namespace

int main(int argc, char *argv[])
{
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

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brimble Education: lessons for young children."));
    parser.addHelpOption();
    const QCommandLineOption fullscreen(
        QStringLiteral("fullscreen"),
        QStringLiteral("Open as a true full-screen window (classrooms, kiosks); the setting "
                       "fullscreen = true in settings.conf does the same."));
    parser.addOption(fullscreen);
    parser.process(app);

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
