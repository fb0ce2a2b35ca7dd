#include "QmlNavigator.h"

#include <QCoroSignal>

#include "base/Logging.h"
#include "base/Wakeup.h"
#include <QDirIterator>
#include <QQmlEngine>
#include <stdexcept>
#include <utility>

namespace brimble {

namespace {
// Each route change, for diagnostics and the end-to-end tests (brimble.routes.debug).
void traceRoute(const char *what, const QString &page)
{
    qCDebug(lcRoutes).noquote() << "Route:" << what << page;
}

bool fades(const PageRoute &route)
{
    return route.transition == PageRoute::Transition::Fade;
}

int milliseconds(std::chrono::milliseconds duration)
{
    return int(duration.count());
}
} // namespace

QmlNavigator::QmlNavigator(QQuickItem *root, QObject *parent) : Navigator(parent)
{
    QDirIterator files(QStringLiteral(":/qt/qml/Brimble"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        _components.insert(path.section(u'/', -1), QUrl(QStringLiteral("qrc") + path));
    }
    if (root)
        setRoot(root);
}

void QmlNavigator::setRoot(QQuickItem *root)
{
    _root = root;
    if (root && !root->setProperty("navigator", QVariant::fromValue(this)))
        throw std::runtime_error("The app root has no property navigator");
}

QUrl QmlNavigator::componentUrl(const QString &fileName) const
{
    const QUrl url = _components.value(fileName);
    if (url.isEmpty())
        throw std::runtime_error(QStringLiteral("No screen named %1").arg(fileName).toStdString());
    return url;
}

void QmlNavigator::requireRoot() const
{
    if (!_root)
        throw std::runtime_error("The app root is gone");
}

void QmlNavigator::opened(QObject *item)
{
    if (_opened)
        *_opened = item;
}

template <typename Request> QObject *QmlNavigator::openThroughRoot(Request request)
{
    requireRoot();
    // The handlers run within the emission; one may open another page in turn, so each
    // request keeps its own answer.
    QPointer<QObject> answer;
    QPointer<QObject> *outer = std::exchange(_opened, &answer);
    try {
        request();
    } catch (...) {
        _opened = outer;
        throw;
    }
    _opened = outer;
    return answer.data();
}

QCoro::Task<> QmlNavigator::push(PageRoute route)
{
    traceRoute("push", route.page);
    const QUrl url = componentUrl(route.page);
    QObject *page = openThroughRoot([&] {
        emit pushRequested(url, route.properties, fades(route), milliseconds(route.forwardDuration),
                           milliseconds(route.reverseDuration));
    });
    if (!page)
        throw std::runtime_error(QStringLiteral("Could not open %1").arg(route.page).toStdString());
    // The stack view destroys a page it created once it has been removed. The wait
    // listens through an object of its own: a queued wake-up aimed at the page itself
    // would be dropped together with the page.
    Wakeup removed;
    connect(page, &QObject::destroyed, &removed, &Wakeup::fire);
    co_await qCoro(&removed, &Wakeup::fired);
}

void QmlNavigator::replace(PageRoute route)
{
    traceRoute("replace", route.page);
    const QUrl url = componentUrl(route.page);
    const QObject *page = openThroughRoot([&] {
        emit replaceRequested(url, route.properties, fades(route), milliseconds(route.forwardDuration),
                              milliseconds(route.reverseDuration));
    });
    if (!page)
        throw std::runtime_error(QStringLiteral("Could not open %1").arg(route.page).toStdString());
}

void QmlNavigator::popUntilFirst()
{
    traceRoute("popUntilFirst", QString());
    requireRoot();
    emit popToFirstRequested();
}

void QmlNavigator::pop()
{
    requireRoot();
    emit popRequested();
}

std::shared_ptr<DialogHandle> QmlNavigator::showDialog(DialogRoute route)
{
    auto handle = std::make_shared<DialogHandle>();
    QQmlEngine::setObjectOwnership(handle.get(), QQmlEngine::CppOwnership);
    QVariantMap properties = route.properties;
    properties.insert(QStringLiteral("dialog"), QVariant::fromValue<QObject *>(handle.get()));
    traceRoute("dialog", route.component);
    const QUrl url = componentUrl(route.component);
    QObject *host = openThroughRoot([&] {
        emit dialogRequested(url, properties, route.scrimOpacity, route.barrierDismissible, route.ignoresBack,
                             handle.get());
    });
    if (!host)
        throw std::runtime_error(QStringLiteral("Could not open %1").arg(route.component).toStdString());
    _openDialogs.push_back(handle);
    QPointer<QObject> hostGuard(host);
    DialogHandle *raw = handle.get();
    connect(raw, &DialogHandle::closed, this, [this, hostGuard, raw] {
        if (hostGuard)
            emit dialogCloseRequested(hostGuard.data());
        // Keep the handle alive until the end of this turn: its closed() is still running.
        QMetaObject::invokeMethod(
            this,
            [this, raw] {
                std::erase_if(_openDialogs, [raw](const auto &open) { return open.get() == raw; });
            },
            Qt::QueuedConnection);
    });
    return handle;
}

void QmlNavigator::showMessageBar(MessageBar bar)
{
    requireRoot();
    emit messageRequested(bar.text, bar.style == MessageBar::Style::Error, milliseconds(bar.duration));
}

} // namespace brimble
