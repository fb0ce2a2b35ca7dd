#include "QmlNavigator.h"

#include <QCoroSignal>

#include "base/Logging.h"
#include "base/Wakeup.h"
#include <QDirIterator>
#include <QQmlEngine>
#include <stdexcept>

namespace brimble {

namespace {
// Each route change, for diagnostics and the end-to-end tests (brimble.routes.debug).
void traceRoute(const char *what, const QString &page)
{
    qCDebug(lcRoutes).noquote() << "Route:" << what << page;
}

QVariantMap transitionOf(const PageRoute &route)
{
    return {{QStringLiteral("fade"), route.transition == PageRoute::Transition::Fade},
            {QStringLiteral("forward"), qint64(route.forwardDuration.count())},
            {QStringLiteral("reverse"), qint64(route.reverseDuration.count())}};
}
} // namespace

QmlNavigator::QmlNavigator(QQuickItem *root, QObject *parent) : Navigator(parent), _root(root)
{
    QDirIterator files(QStringLiteral(":/qt/qml/Brimble"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        _components.insert(path.section(u'/', -1), QUrl(QStringLiteral("qrc") + path));
    }
}

QUrl QmlNavigator::componentUrl(const QString &fileName) const
{
    const QUrl url = _components.value(fileName);
    if (url.isEmpty())
        throw std::runtime_error(QStringLiteral("No screen named %1").arg(fileName).toStdString());
    return url;
}

QObject *QmlNavigator::callRoot(const char *function, const QVariantList &arguments)
{
    if (!_root)
        throw std::runtime_error("The app root is gone");
    QVariant result;
    QGenericArgument args[4];
    for (int i = 0; i < arguments.size() && i < 4; ++i)
        args[i] = Q_ARG(QVariant, arguments[i]);
    const bool called = QMetaObject::invokeMethod(_root, function, Q_RETURN_ARG(QVariant, result), args[0], args[1],
                                                  args[2], args[3]);
    if (!called)
        throw std::runtime_error(QStringLiteral("The app root has no function %1").arg(QLatin1String(function)).toStdString());
    return result.value<QObject *>();
}

QCoro::Task<> QmlNavigator::push(PageRoute route)
{
    traceRoute("push", route.page);
    QObject *page = callRoot("pushPage", {componentUrl(route.page), route.properties, transitionOf(route)});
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
    if (!callRoot("replacePage", {componentUrl(route.page), route.properties, transitionOf(route)}))
        throw std::runtime_error(QStringLiteral("Could not open %1").arg(route.page).toStdString());
}

void QmlNavigator::popUntilFirst()
{
    traceRoute("popUntilFirst", QString());
    callRoot("popToFirst", {});
}

void QmlNavigator::pop()
{
    callRoot("popPage", {});
}

std::shared_ptr<DialogHandle> QmlNavigator::showDialog(DialogRoute route)
{
    auto handle = std::make_shared<DialogHandle>();
    QQmlEngine::setObjectOwnership(handle.get(), QQmlEngine::CppOwnership);
    QVariantMap options{{QStringLiteral("scrimOpacity"), route.scrimOpacity},
                        {QStringLiteral("barrierDismissible"), route.barrierDismissible},
                        {QStringLiteral("ignoresBack"), route.ignoresBack}};
    QVariantMap properties = route.properties;
    properties.insert(QStringLiteral("dialog"), QVariant::fromValue<QObject *>(handle.get()));
    traceRoute("dialog", route.component);
    QObject *host = callRoot("openDialog",
                             {componentUrl(route.component), properties, options,
                              QVariant::fromValue<QObject *>(handle.get())});
    if (!host)
        throw std::runtime_error(QStringLiteral("Could not open %1").arg(route.component).toStdString());
    _openDialogs.push_back(handle);
    QPointer<QObject> hostGuard(host);
    DialogHandle *raw = handle.get();
    connect(raw, &DialogHandle::closed, this, [this, hostGuard, raw] {
        if (hostGuard)
            callRoot("closeDialog", {QVariant::fromValue<QObject *>(hostGuard.data())});
        // Keep the handle alive until the end of this turn: its closed() is still running.
        QMetaObject::invokeMethod(this, [this, raw] {
            std::erase_if(_openDialogs, [raw](const auto &open) { return open.get() == raw; });
        }, Qt::QueuedConnection);
    });
    return handle;
}

void QmlNavigator::showMessageBar(MessageBar bar)
{
    callRoot("showMessage", {bar.text, bar.style == MessageBar::Style::Error, qint64(bar.duration.count())});
}

} // namespace brimble
