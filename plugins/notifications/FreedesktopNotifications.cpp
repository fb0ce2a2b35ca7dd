/*
 * Sends notifications to the desktop's service over D-Bus and turns its signals back into the
 * app's own ids. Requests go out through call(), which first makes sure there is a bus and then
 * waits for the reply without blocking the event loop. initialize() has to succeed before show()
 * is used: it learns whether bodies are markup and subscribes to the two signals. show() records
 * the service's id for each of ours in _serverIds, and the two slots search that table by value to
 * report clicks and drop closed entries.
 */
#include "FreedesktopNotifications.h"

#include "base/Wakeup.h"
#include "platform/PlatformErrors.h"

#include <QCoroDBus>
#include <QCoroSignal>
#include <QDBusPendingCall>
#include <QPointer>
#include <QThread>
#include <QVariantMap>

namespace brimble {

namespace {
QDBusMessage methodCall(const char *method)
{
    return QDBusMessage::createMethodCall(
        QLatin1String(FreedesktopNotifications::kService), QLatin1String(FreedesktopNotifications::kPath),
        QLatin1String(FreedesktopNotifications::kInterface), QLatin1String(method));
}
} // namespace

FreedesktopNotifications::FreedesktopNotifications(std::optional<QDBusConnection> bus,
                                                   std::chrono::milliseconds callLimit)
    : _bus(std::move(bus)), _callLimit(callLimit)
{
}

// Shares one error code between a silent bus, a missing connection and a failed first query. A
// refused Notify is different: show() passes on the D-Bus error's own name.
void FreedesktopNotifications::throwUnavailable(const QString &why)
{
    throw PlatformException(QStringLiteral("NotificationServiceUnavailable"),
                            QStringLiteral("the desktop notification service is not reachable: ") + why);
}

QDBusConnection &FreedesktopNotifications::bus()
{
    // sessionBus() may block while it connects, so connectToBus() has to come first; call() sees
    // to that.
    if (!_bus)
        _bus = QDBusConnection::sessionBus();
    return *_bus;
}

QCoro::Task<> FreedesktopNotifications::connectToBus()
{
    if (_bus)
        co_return;
    // Connecting to the session bus waits for the bus daemon's answer, so it happens
    // on a thread of its own and the wait is bounded; once connected, sessionBus() is
    // instant. A thread that never comes back is left behind.
    QPointer<FreedesktopNotifications> self(this);
    QThread *connecting = QThread::create([] { (void)QDBusConnection::sessionBus(); });
    Wakeup connected;
    // Both connections are made before start(), so even a thread that ends at once is noticed. The
    // second lets the thread object delete itself, also when the wait below has already timed out.
    QObject::connect(connecting, &QThread::finished, &connected, &Wakeup::fire);
    QObject::connect(connecting, &QThread::finished, connecting, &QObject::deleteLater);
    connecting->start();
    // The result is empty when the time limit passes before the signal.
    const auto done = co_await qCoro(&connected, &Wakeup::fired, _callLimit);
    if (!done)
        throwUnavailable(QStringLiteral("the session bus does not answer"));
    // This object may have been destroyed during the wait, and bus() writes to a member.
    if (self)
        bus();
}

QCoro::Task<QDBusMessage> FreedesktopNotifications::call(QDBusMessage message)
{
    QPointer<FreedesktopNotifications> self(this);
    co_await connectToBus();
    if (!self)
        throwUnavailable(QStringLiteral("the notification service is gone"));
    // sessionBus() returns an object even when connecting failed, so the connection itself has to
    // be checked.
    if (!bus().isConnected())
        throwUnavailable(QStringLiteral("no session bus (%1)").arg(bus().lastError().message()));
    // A timeout or a refusal arrives as an error message, not as an exception, so callers check
    // the reply's type.
    const QDBusPendingCall pending = bus().asyncCall(message, int(_callLimit.count()));
    const QDBusMessage reply = co_await pending;
    co_return reply;
}

QCoro::Task<> FreedesktopNotifications::initialize(LocalNotificationSettings settings)
{
    QPointer<FreedesktopNotifications> self(this);
    // Only the fact of an answer matters here; the server information itself is not used.
    const QDBusMessage reply = co_await call(methodCall("GetServerInformation"));
    if (!self)
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage)
        throwUnavailable(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
    const QDBusMessage capabilities = co_await call(methodCall("GetCapabilities"));
    if (!self)
        co_return;
    // Without an answer the body counts as markup: escaped text merely looks odd where
    // markup is not read, while markup sent as text is rendered where it is.
    _bodyMarkup = capabilities.type() != QDBusMessage::ReplyMessage ||
                  capabilities.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
    // Set only once the service has answered: after a failed first initialisation show() still
    // refuses to run.
    _settings = std::move(settings);
    _initialized = true;
    // connect() returns false on failure, so a later initialize() tries again for just the signal
    // that is still missing.
    if (!_listeningForClosed) {
        // A closed notification's id may be handed out again; forget it.
        _listeningForClosed =
            bus().connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                          QStringLiteral("NotificationClosed"), this, SLOT(onNotificationClosed(uint, uint)));
    }
    if (!_listeningForActions) {
        _listeningForActions =
            bus().connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                          QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    }
}

QCoro::Task<> FreedesktopNotifications::show(qint32 id, std::optional<QString> title,
                                             std::optional<QString> body, QString payload)
{
    // The service has no place for a payload; a click is reported by id (activated).
    Q_UNUSED(payload);
    if (!_initialized)
        throw PlatformException(QStringLiteral("NotInitialized"),
                                QStringLiteral("local notifications are used before initialisation"));
    QVariantMap hints;
    if (!_settings.desktopEntry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), _settings.desktopEntry);
    // The summary is plain text for every service; the body only where markup is off.
    const QString text = body.value_or(QString());
    QDBusMessage message = methodCall("Notify");
    // The order and types are fixed by Notify's signature. The second argument is the id to
    // replace, with 0 for a new notification: the first show(7) sends 0, and if the service
    // answers 42, the next show(7) sends 42.
    message << _settings.appName << _serverIds.value(id, 0u) << _settings.appIcon << title.value_or(QString())
            << (_bodyMarkup ? escapedForMarkup(text) : text)
            << QStringList{QString::fromLatin1(kDefaultAction), QString()} << hints << kDefaultExpiry;
    QPointer<FreedesktopNotifications> self(this);
    const QDBusMessage reply = co_await call(message);
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw PlatformException(reply.errorName(), reply.errorMessage());
    if (!self)
        co_return;
    const QList<QVariant> answer = reply.arguments();
    if (!answer.isEmpty() && answer.first().canConvert<uint>())
        _serverIds.insert(id, answer.first().toUInt());
}

QString FreedesktopNotifications::escapedForMarkup(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    // One pass over the input, so an ampersand added here is not escaped again: "a < b" becomes "a
    // &lt; b".
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QStringLiteral("&amp;");
        else if (c == u'<')
            escaped += QStringLiteral("&lt;");
        else if (c == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

void FreedesktopNotifications::onActionInvoked(uint serverId, const QString &action)
{
    if (action != QLatin1String(kDefaultAction))
        return;
    // An id that is not in the table is ignored.
    for (auto it = _serverIds.cbegin(); it != _serverIds.cend(); ++it) {
        if (it.value() == serverId) {
            // Return straight after the signal: a receiver may change _serverIds, which would
            // invalidate the iterator.
            emit activated(it.key());
            return;
        }
    }
}

void FreedesktopNotifications::onNotificationClosed(uint serverId, uint reason)
{
    Q_UNUSED(reason);
    // Once the entry is gone, the next show() with that id sends 0 and opens a new notification.
    // erase() returns the next position, so the iterator must not be advanced as well.
    for (auto it = _serverIds.begin(); it != _serverIds.end();) {
        if (it.value() == serverId)
            it = _serverIds.erase(it);
        else
            ++it;
    }
}

} // namespace brimble
