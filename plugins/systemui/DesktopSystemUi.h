#pragma once

#include "platform/SystemUi.h"

#include <QGuiApplication>

namespace brimble {

// SystemUi on a desktop: there are no orientations, system bars or overlay styles
// to request, so those calls complete at once. The app's lifecycle follows Qt's
// application state:
//   Qt::ApplicationActive     -> resumed   (a window of the app has the focus)
//   Qt::ApplicationInactive   -> inactive  (another application has the focus)
//   Qt::ApplicationHidden     -> hidden    (every window hidden or minimised)
//   Qt::ApplicationSuspended  -> paused    (the platform suspended the app)
//   QCoreApplication::aboutToQuit -> detached
class DesktopSystemUi final : public SystemUi {
    Q_OBJECT
public:
    explicit DesktopSystemUi(QObject *parent = nullptr);

    QCoro::Task<> setPreferredOrientationsLandscape() override;
    QCoro::Task<> setImmersiveSticky() override;
    QCoro::Task<> setTransparentOverlayStyle() override;
    QCoro::Task<> requestAppExit() override;

    static AppLifecycleState mapState(Qt::ApplicationState state);
};

} // namespace brimble
