#include "DesktopSystemUi.h"

#include <QTimer>

namespace brimble {

DesktopSystemUi::DesktopSystemUi(QObject *parent) : SystemUi(parent)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { setLifecycleState(mapState(state)); });
    connect(qGuiApp, &QCoreApplication::aboutToQuit, this,
            [this] { setLifecycleState(AppLifecycleState::Detached); });
}

AppLifecycleState DesktopSystemUi::mapState(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycleState::Resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::Inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::Hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::Paused;
    }
    return AppLifecycleState::Inactive;
}

QCoro::Task<> DesktopSystemUi::setPreferredOrientationsLandscape()
{
    co_return; // a desktop screen does not rotate with the app
}

QCoro::Task<> DesktopSystemUi::setImmersiveSticky()
{
    co_return; // no system bars over a desktop window
}

QCoro::Task<> DesktopSystemUi::setTransparentOverlayStyle()
{
    co_return;
}

QCoro::Task<> DesktopSystemUi::requestAppExit()
{
    // Leave the current event handler first, as a window close would.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    co_return;
}

} // namespace brimble
