#pragma once

#include "platform/Navigator.h"

#include <QHash>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>

namespace brimble {

// The route stack of the app root: a QML StackView with a layer of modal dialogs
// and a message bar above it. It calls the functions of the root item
// (MyApp.qml: pushPage, replacePage, popToFirst, popPage, openDialog, closeDialog,
// showMessage).
class QmlNavigator final : public Navigator {
    Q_OBJECT
public:
    explicit QmlNavigator(QQuickItem *root, QObject *parent = nullptr);

    QCoro::Task<> push(PageRoute route) override;
    void replace(PageRoute route) override;
    void popUntilFirst() override;
    void pop() override;
    std::shared_ptr<DialogHandle> showDialog(DialogRoute route) override;
    void showMessageBar(MessageBar bar) override;

    void setRoot(QQuickItem *root) { _root = root; }

    // The qrc URL of a QML file of the module by its file name.
    QUrl componentUrl(const QString &fileName) const;

private:
    QObject *callRoot(const char *function, const QVariantList &arguments);

    QPointer<QQuickItem> _root;
    QHash<QString, QUrl> _components;
    std::vector<std::shared_ptr<DialogHandle>> _openDialogs;
};

} // namespace brimble
