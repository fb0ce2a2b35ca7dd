#pragma once

#include "platform/Navigator.h"

#include <QHash>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace brimble {

// The route stack of the app root: a QML StackView with a layer of modal dialogs
// and a message bar above it. The navigator asks for each change through one of its
// signals, which the app root (MyApp.qml, its property `navigator`) handles; a
// handler that creates a page or a dialog hands it back through opened().
class QmlNavigator final : public Navigator {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppNavigator)
    QML_UNCREATABLE("The app's navigator is made in C++")
public:
    explicit QmlNavigator(QQuickItem *root, QObject *parent = nullptr);

    QCoro::Task<> push(PageRoute route) override;
    void replace(PageRoute route) override;
    void popUntilFirst() override;
    void pop() override;
    std::shared_ptr<DialogHandle> showDialog(DialogRoute route) override;
    void showMessageBar(MessageBar bar) override;

    // Hands this navigator to the app root; throws when the root is not MyApp.qml.
    void setRoot(QQuickItem *root);

    // The qrc URL of a QML file of the module by its file name.
    QUrl componentUrl(const QString &fileName) const;

    // The page or dialog host that the handler of the current request created.
    Q_INVOKABLE void opened(QObject *item);

signals:
    void pushRequested(const QUrl &component, const QVariantMap &properties, bool fade, int forwardMs,
                       int reverseMs);
    void replaceRequested(const QUrl &component, const QVariantMap &properties, bool fade, int forwardMs,
                          int reverseMs);
    void popToFirstRequested();
    void popRequested();
    void dialogRequested(const QUrl &component, const QVariantMap &properties, double scrimOpacity,
                         bool barrierDismissible, bool ignoresBack, QObject *handle);
    void dialogCloseRequested(QObject *host);
    void messageRequested(const QString &text, bool isError, int durationMs);

private:
    // Emits a request to the root and returns what its handler created (null when none).
    template <typename Request> QObject *openThroughRoot(Request request);
    void requireRoot() const;

    QPointer<QQuickItem> _root;
    QHash<QString, QUrl> _components;
    std::vector<std::shared_ptr<DialogHandle>> _openDialogs;
    QPointer<QObject> *_opened = nullptr;
};

} // namespace brimble
