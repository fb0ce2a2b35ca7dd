#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <memory>

namespace brimble {

// A page on the route stack: a QML component of the module "Brimble" (by its file
// name, e.g. "HomePage.qml") and the properties it is created with. A page component
// may declare `function handleSystemBack()` returning true when it handled the
// system's back action (Escape) itself; otherwise back removes the page. A push
// rises and fades in over forwardDuration, a replace fades in over it; a page that
// leaves fades out over reverseDuration.
struct PageRoute {
    QString page;
    QVariantMap properties;
    std::chrono::milliseconds forwardDuration{300};
    std::chrono::milliseconds reverseDuration{300};
};

// The opacity of the black scrim under a dialog unless its route asks for another.
inline constexpr double kStandardScrimOpacity = 0.54;

// A modal dialog over a scrim. The component is created with the properties and, when
// it declares a property `dialog`, with its DialogHandle there; it closes itself with
// `dialog.close(answer)`.
struct DialogRoute {
    QString component;
    QVariantMap properties;
    double scrimOpacity = kStandardScrimOpacity; // black at this opacity
    bool barrierDismissible = false;             // a tap on the scrim closes without an answer
    bool ignoresBack = false;                    // the escape/back action is refused
};

// One shown dialog. Closing it a second time does nothing.
class DialogHandle : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isOpen() const { return _open; }
    QVariant answer() const { return _answer; }
    // Why the dialog could not be shown (empty when it was).
    QString failure() const { return _failure; }
    // Completes with the answer, or an invalid QVariant when dismissed without one.
    QCoro::Task<QVariant> result();
    Q_INVOKABLE void close(QVariant answer = {});
    // The dialog could not be shown: closes it without an answer.
    Q_INVOKABLE void fail(const QString &reason);

signals:
    void closed(QVariant answer);

private:
    bool _open = true;
    QVariant _answer;
    QString _failure;
};

struct MessageBar {
    enum class Style { Plain, Error };
    QString text;
    Style style = Style::Plain;
    std::chrono::milliseconds duration{4000};
};

// The route stack and the overlays above it.
class Navigator : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Pushes a page; completes when that page has been removed from the stack.
    virtual QCoro::Task<> push(PageRoute route) = 0;
    // Replaces the top page; the old one stays underneath until the transition ends.
    virtual void replace(PageRoute route) = 0;
    // Removes pages from the top until the first one is on top.
    virtual void popUntilFirst() = 0;
    // Removes the top page (the system's back action), unless it is the first.
    virtual void pop() = 0;
    virtual std::shared_ptr<DialogHandle> showDialog(DialogRoute route) = 0;
    virtual void showMessageBar(MessageBar bar) = 0;
};

} // namespace brimble
