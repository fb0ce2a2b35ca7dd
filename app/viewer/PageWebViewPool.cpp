/*
 * Passes one web view from a page that goes to the next. take() empties the spare slot or builds a
 * view from QML, and the signal connected in adopt() calls park() once the view loses its parent
 * item, which fills the slot again.
 */
#include "PageWebViewPool.h"

#include "base/Logging.h"
#include "platform/WebViewController.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include <utility>

namespace brimble {

QQuickItem *PageWebViewPool::take(QQuickItem *parent, const QUrl &source)
{
    QQuickItem *view = std::exchange(_spare, nullptr);
    if (!view) {
        QQmlEngine *engine = qmlEngine(parent);
        if (!engine)
            return nullptr;
        QQmlComponent component(engine, source);
        view = qobject_cast<QQuickItem *>(component.create(engine->rootContext()));
        if (!view) {
            qCWarning(lcWeb).noquote() << "Cannot make the page's web view:" << component.errorString();
            return nullptr;
        }
        adopt(view);
    }
    view->setParentItem(parent);
    return view;
}

void PageWebViewPool::adopt(QQuickItem *view)
{
    view->setParent(this);
    QQmlEngine::setObjectOwnership(view, QQmlEngine::CppOwnership);
    connect(view, &QQuickItem::parentChanged, this, [this, view](QQuickItem *parent) {
        if (!parent)
            park(view);
    });
}

void PageWebViewPool::park(QQuickItem *view)
{
    if (_spare && _spare != view) {
        // Two pages shown together give back two views. The second is deleted later because its
        // own signal is still running.
        view->deleteLater();
        return;
    }
    if (auto *controller = view->findChild<WebViewController *>(QString(), Qt::FindDirectChildrenOnly))
        controller->park();
    _spare = view;
}

} // namespace brimble
