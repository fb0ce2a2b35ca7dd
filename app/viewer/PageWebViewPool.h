#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace brimble {

// The content pages' web view outlives its page, so that the next page finds the
// web engine's page process running and its caches warm instead of starting anew:
// when a page goes (and with it the view's parent item), its view is parked (see
// WebViewController::park) and the next page takes it. One view is kept; the pool
// owns the views it made until its engine goes.
class PageWebViewPool : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // A web view for a page, put into `parent`: the parked one, or one made from the
    // QML file `source` (its context the engine's root context, so that it outlives
    // the page's). Null when it cannot be made (the reason is logged).
    Q_INVOKABLE QQuickItem *take(QQuickItem *parent, const QUrl &source);
    // Whether a parked view is waiting: taking it holds this thread only briefly.
    Q_INVOKABLE bool hasParked() const { return !_spare.isNull(); }

private:
    // The pool owns the view from now on and parks it when it loses its parent item.
    void adopt(QQuickItem *view);
    void park(QQuickItem *view);

    QPointer<QQuickItem> _spare;
};

} // namespace brimble
