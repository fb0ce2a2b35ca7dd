#pragma once

#include <QCoroTask>
#include <QObject>

namespace brimble {

enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// The system UI and the app's place on the desktop: orientation and immersive-mode
// requests (no-ops on a desktop), the app lifecycle, and the system's own request
// to leave the app.
class SystemUi : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QCoro::Task<> setPreferredOrientationsLandscape() = 0;
    virtual QCoro::Task<> setImmersiveSticky() = 0;
    virtual QCoro::Task<> setTransparentOverlayStyle() = 0;
    // The system's request to pop the app's last screen; on a desktop it ends the app.
    virtual QCoro::Task<> requestAppExit() = 0;

    AppLifecycleState lifecycleState() const { return _state; }

signals:
    void lifecycleStateChanged(brimble::AppLifecycleState state);

protected:
    void setLifecycleState(AppLifecycleState state)
    {
        if (state == _state)
            return;
        _state = state;
        emit lifecycleStateChanged(state);
    }

private:
    AppLifecycleState _state = AppLifecycleState::Resumed;
};

} // namespace brimble
