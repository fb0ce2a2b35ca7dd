/*
 * Turns navigation calls into signals that the QML app root carries out, and learns the outcome
 * through handles. A request for a page or dialog looks up the component's URL, checks that a
 * listener is connected, stores a new handle and emits the signal; a failure reported during the
 * emit becomes an exception. A handle that reports closed leaves its list on a later turn of the
 * event loop, and a closed page also restarts the timer that releases memory. The root must be
 * connected before the first request.
 */
#include "QmlNavigator.h"

#include "base/Logging.h"
#include "base/Wakeup.h"
#include "platform/MemoryRelease.h"
#include "platform/PlatformServices.h"

#include <QCoroSignal>
#include <QDirIterator>
#include <QMetaMethod>
#include <QQmlEngine>
#include <stdexcept>

namespace brimble {

namespace {
// Each route change, for diagnostics and the end-to-end tests (brimble.routes.debug).
void traceRoute(const char *what, const QString &page)
{
    qCDebug(lcRoutes).noquote() << "Route:" << what << page;
}

constexpr std::chrono::milliseconds kReleaseMemoryDelay{1500};

int milliseconds(std::chrono::milliseconds duration)
{
    return int(duration.count());
}

// Keeps a reported handle alive until the end of this turn (its signal is still
// running), then lets it go.
template <typename Handle>
void releaseLater(QObject *context, std::vector<std::shared_ptr<Handle>> &open, const Handle *handle)
{
    // The navigator is the receiver, so Qt drops the queued call if it is destroyed first, and the
    // captured list is never reached after its owner. The handle is only an address to compare.
    QMetaObject::invokeMethod(
        context,
        [&open, handle] { std::erase_if(open, [handle](const auto &item) { return item.get() == handle; }); },
        Qt::QueuedConnection);
}

std::runtime_error couldNotOpen(const QString &name, const QString &reason)
{
    return std::runtime_error(QStringLiteral("Could not open %1: %2").arg(name, reason).toStdString());
}
} // namespace

void PageHandle::close()
{
    if (!_open)
        return;
    // Cleared before the signal, so a listener that calls close() again returns early and closed()
    // goes out once.
    _open = false;
    emit closed();
}

void PageHandle::fail(const QString &reason)
{
    if (!_open)
        return;
    // An empty reason gets a placeholder text, because openPage() takes an empty failure() to mean
    // that the page was made.
    _failure = reason.isEmpty() ? QStringLiteral("unknown reason") : reason;
    close();
}

QmlNavigator::QmlNavigator(QObject *parent) : Navigator(parent)
{
    QDirIterator files(QStringLiteral(":/qt/qml/Brimble"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // Keyed by the bare file name: ":/qt/qml/Brimble/pages/Home.qml" would be stored under
        // "Home.qml" with the URL "qrc:/qt/qml/Brimble/pages/Home.qml". Names must be unique
        // across subdirectories, since a second one replaces the first.
        _components.insert(path.section(u'/', -1), QUrl(QStringLiteral("qrc") + path));
    }
    connect(&_releaseMemory, &ClockTimer::timeout, this, [] {
        if (MemoryRelease *release = PlatformServices::instance().find<MemoryRelease>())
            release->releaseFreedMemory();
    });
}

void QmlNavigator::pageGone()
{
    // Long enough for the next screen's transition and first pictures; a page that goes
    // meanwhile puts it off.
    _releaseMemory.start(kReleaseMemoryDelay);
}

QVariantMap QmlNavigator::rootProperties()
{
    // Keeps the QML engine's garbage collector from deleting the navigator, which C++ owns.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
    return {{QStringLiteral("navigator"), QVariant::fromValue(this)}};
}

QUrl QmlNavigator::componentUrl(const QString &fileName) const
{
    const QUrl url = _components.value(fileName);
    if (url.isEmpty())
        throw std::runtime_error(QStringLiteral("No screen named %1").arg(fileName).toStdString());
    return url;
}

void QmlNavigator::requireRoot(const QMetaMethod &request) const
{
    // Without a listener the signal would be lost, and push() would wait for a closed() that never
    // comes.
    if (!isSignalConnected(request))
        throw std::runtime_error("No app root shows the navigator's screens");
}

template <typename Signal>
std::shared_ptr<PageHandle> QmlNavigator::openPage(Signal request, const PageRoute &route)
{
    const QUrl url = componentUrl(route.page);
    requireRoot(QMetaMethod::fromSignal(request));
    auto page = std::make_shared<PageHandle>();
    QQmlEngine::setObjectOwnership(page.get(), QQmlEngine::CppOwnership);
    _openPages.push_back(page);
    PageHandle *raw = page.get();
    // Captures the bare pointer: a shared_ptr held by the handle's own connection would keep the
    // handle alive. Connected before the request goes out, so a page that fails during the emit is
    // cleaned up as well.
    connect(raw, &PageHandle::closed, this, [this, raw] {
        releaseLater(this, _openPages, raw);
        pageGone();
    });
    emit(this->*request)(url, route.properties, raw, milliseconds(route.forwardDuration),
                         milliseconds(route.reverseDuration));
    // Sees only failures reported while the signal was being emitted; a later fail() ends the page
    // just as close() does.
    if (!page->failure().isEmpty())
        throw couldNotOpen(route.page, page->failure());
    return page;
}

QCoro::Task<> QmlNavigator::push(PageRoute route)
{
    traceRoute("push", route.page);
    const std::shared_ptr<PageHandle> page = openPage(&QmlNavigator::pushRequested, route);
    // Resumes on the next turn of the event loop, after the stack has finished the
    // change that removed the page; nothing of the page is touched here.
    Wakeup removed;
    connect(page.get(), &PageHandle::closed, &removed, &Wakeup::fire, Qt::QueuedConnection);
    // A page that closed during openPage() sent its signal before the connection above existed, so
    // waiting for it would never end.
    if (page->isOpen())
        co_await qCoro(&removed, &Wakeup::fired);
}

void QmlNavigator::replace(PageRoute route)
{
    traceRoute("replace", route.page);
    // The returned handle can be dropped, because _openPages holds it until the page reports
    // closed.
    openPage(&QmlNavigator::replaceRequested, route);
}

void QmlNavigator::popUntilFirst()
{
    traceRoute("popUntilFirst", QString());
    requireRoot(QMetaMethod::fromSignal(&QmlNavigator::popToFirstRequested));
    emit popToFirstRequested();
}

void QmlNavigator::pop()
{
    requireRoot(QMetaMethod::fromSignal(&QmlNavigator::popRequested));
    emit popRequested();
}

std::shared_ptr<DialogHandle> QmlNavigator::showDialog(DialogRoute route)
{
    traceRoute("dialog", route.component);
    const QUrl url = componentUrl(route.component);
    requireRoot(QMetaMethod::fromSignal(&QmlNavigator::dialogRequested));
    auto handle = std::make_shared<DialogHandle>();
    QQmlEngine::setObjectOwnership(handle.get(), QQmlEngine::CppOwnership);
    _openDialogs.push_back(handle);
    DialogHandle *raw = handle.get();
    connect(raw, &DialogHandle::closed, this, [this, raw] {
        // Sent while the handle is still alive, so that the root can find the view that belongs to
        // it.
        emit dialogCloseRequested(raw);
        releaseLater(this, _openDialogs, raw);
    });
    QVariantMap properties = route.properties;
    // Added to a copy of the route's properties; a "dialog" entry supplied by the caller is
    // overwritten.
    properties.insert(QStringLiteral("dialog"), QVariant::fromValue<QObject *>(raw));
    emit dialogRequested(url, properties, raw, route.scrimOpacity, route.barrierDismissible,
                         route.ignoresBack);
    if (!handle->failure().isEmpty())
        throw couldNotOpen(route.component, handle->failure());
    return handle;
}

void QmlNavigator::showMessageBar(MessageBar bar)
{
    requireRoot(QMetaMethod::fromSignal(&QmlNavigator::messageRequested));
    emit messageRequested(bar.text, bar.style == MessageBar::Style::Error, milliseconds(bar.duration));
}

} // namespace brimble
