#include "MainWindow.h"
#include "audio/MediaWarmUp.h"
#include "base/AppConfig.h"
#include "base/AppSettings.h"
#include "platform/PlatformServices.h"
#include "shell/AppViewController.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <cstdio>
#include <cstdlib>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>

int main(int argc, char *argv[])
{
    // The web view shares the OpenGL context of the windows; this must be set up before
    // the application object exists. The web engine's processes start only when a
    // page needs them.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);

    QGuiApplication app(argc, argv);
    // The media framework starts on a thread of its own while the window and the app
    // come up: the splash music needs it, the splash must not wait for it.
    brimble::warmUpMediaFramework();
    QGuiApplication::setApplicationName(QStringLiteral("brimble-education"));
    QGuiApplication::setApplicationDisplayName(QString::fromLatin1(brimble::kAppTitle));
    // The desktop file and icon installed with the app (taskbar icon, Wayland app id).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(brimble::kApplicationId));
    QGuiApplication::setQuitOnLastWindowClosed(true);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brimble Education: lessons for young children."));
    parser.addHelpOption();
    const QCommandLineOption fullscreen(QStringLiteral("fullscreen"),
                                        QStringLiteral("Open as a true full-screen window (classrooms, kiosks); the setting "
                                                       "fullscreen = true in settings.conf does the same."));
    parser.addOption(fullscreen);
    parser.process(app);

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
            QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [] {
                std::printf("first-frame-ms %lld\n", QDateTime::currentMSecsSinceEpoch());
                std::fflush(stdout);
                std::_Exit(0);
            }, Qt::DirectConnection);
        });
    }
    window.show();
    const int status = app.exec();
    // The platform services hold Qt objects (D-Bus, network, the route stack): let them
    // go while the application object still exists.
    brimble::PlatformServices::instance().reset();
    return status;
}
