#pragma once

#include "base/Clock.h"
#include "platform/Navigator.h"

#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace brimble {

// One page on the app root's route stack, as C++ sees it: the navigator makes one for
// each page it asks for, and the stack reports through it that the page has left
// (closed, after the page's own removedFromStack()), or that it could not be made
// (failed). Reporting a second time does nothing.
class PageHandle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The navigator makes one for each page")
public:
    using QObject::QObject;
    bool isOpen() const { return _open; }
    // Why the page could not be made (empty when it was).
    QString failure() const { return _failure; }

    Q_INVOKABLE void close();
    Q_INVOKABLE void fail(const QString &reason);

signals:
    void closed();

private:
    bool _open = true;
    QString _failure;
};

// The navigator of the app root (MyApp.qml, created with rootProperties()). It only
// sends intents: each change is one typed signal, which the app root carries out on
// the route stack, the dialog layer or the message bar that it owns. What comes back
// comes through the handles it hands out with a page or a dialog.
class QmlNavigator : public Navigator {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppNavigator)
    QML_UNCREATABLE("The app's navigator is made in C++")
public:
    explicit QmlNavigator(QObject *parent = nullptr);

    QCoro::Task<> push(PageRoute route) override;
    void replace(PageRoute route) override;
    void popUntilFirst() override;
    void pop() override;
    std::shared_ptr<DialogHandle> showDialog(DialogRoute route) override;
    void showMessageBar(MessageBar bar) override;

    // The initial properties of the app root: this navigator.
    QVariantMap rootProperties();

    // The qrc URL of a QML file of the module by its file name.
    QUrl componentUrl(const QString &fileName) const;

signals:
    void pushRequested(const QUrl &page, const QVariantMap &properties, brimble::PageHandle *handle,
                       int forwardMs, int reverseMs);
    void replaceRequested(const QUrl &page, const QVariantMap &properties, brimble::PageHandle *handle,
                          int forwardMs, int reverseMs);
    void popToFirstRequested();
    void popRequested();
    // The dialog closes itself through its handle (a QML property `dialog` of the
    // component, when it declares one), or is dismissed through it by the root.
    void dialogRequested(const QUrl &component, const QVariantMap &properties, QObject *handle,
                         double scrimOpacity, bool barrierDismissible, bool ignoresBack);
    // The dialog of this handle has closed: its view goes.
    void dialogCloseRequested(QObject *handle);
    void messageRequested(const QString &text, bool isError, int durationMs);

private:
    // Asks the root for a page through one of the page signals; throws when no root
    // listens or the page could not be made.
    template <typename Signal> std::shared_ptr<PageHandle> openPage(Signal request, const PageRoute &route);
    void requireRoot(const QMetaMethod &request) const;

    // Once a page has gone, and the screens have settled, the memory it freed goes back
    // to the system (MemoryRelease, where the platform has it).
    void pageGone();

    QHash<QString, QUrl> _components;
    ClockTimer _releaseMemory;
    // Pages and dialogs that are shown; each handle lives until it has reported.
    std::vector<std::shared_ptr<PageHandle>> _openPages;
    std::vector<std::shared_ptr<DialogHandle>> _openDialogs;
};

} // namespace brimble
