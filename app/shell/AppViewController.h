#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickView>

namespace brimble {

class QmlNavigator;

// The app library's view controller: the host puts it into its main window, and it
// starts the app there on the next turn of the event loop (after the host has
// registered the platform plugins).
class AppViewController : public QObject {
    Q_OBJECT
public:
    explicit AppViewController(QQuickView *view, QObject *parent = nullptr);
    QQuickView *view() const { return _view; }

signals:
    // The app root is on screen (step 5 of start-up done).
    void started();

private:
    static QCoro::Task<> startApp(QPointer<AppViewController> self);

    QPointer<QQuickView> _view;
};

// The app library's start-up, in order: bind the UI runtime, set up push
// notifications, ask for landscape, enter full screen, show the app root.
QCoro::Task<> main(QPointer<QQuickView> view);

inline constexpr auto kAppTitle = "Brimble Education";

} // namespace brimble
