/*
 * Builds method calls to the Avahi daemon, reaches the system bus without holding up the calling
 * thread, and words a failed reply as a short sentence. connectSystemBus() leaves the first,
 * possibly slow, connection to a helper thread and waits for it as a coroutine; once that is
 * through, it asks for the shared connection itself. describeFailure() goes by the D-Bus error
 * name and falls back on the daemon's own text.
 */
#include "AvahiBus.h"

#include "base/Wakeup.h"

#include <QDBusError>
#include <QThread>

#include <atomic>
#include <memory>

namespace brimble::avahi {

QDBusMessage methodCall(const QString &path, const char *interface, const char *method)
{
    return QDBusMessage::createMethodCall(QLatin1String(kService), path, QLatin1String(interface),
                                          QLatin1String(method));
}

QCoro::Task<std::optional<QDBusConnection>> connectSystemBus(std::chrono::milliseconds within, QString *why)
{
    // Once connected, systemBus() answers at once; the first connection waits for the
    // bus daemon. A thread that never comes back is left behind.
    auto connected = std::make_shared<std::atomic_bool>(false);
    // The thread holds its own share of the flag, so it can still set it after this coroutine has
    // given up and returned.
    QThread *connecting = QThread::create([connected] {
        (void)QDBusConnection::systemBus();
        // Set once the call has returned, connected or not; isConnected() below tells which.
        connected->store(true);
    });
    Wakeup wakeup;
    // The wakeup belongs to this coroutine. If the thread finishes after the time is up, this
    // connection is gone with it and only deleteLater() still runs.
    QObject::connect(connecting, &QThread::finished, &wakeup, &Wakeup::fire);
    QObject::connect(connecting, &QThread::finished, connecting, &QObject::deleteLater);
    connecting->start();
    const std::function<bool()> ready = [connected] { return connected->load(); };
    co_await waitForWakeups(wakeup, ready, within);
    if (!connected->load()) {
        *why = QStringLiteral("the system bus does not answer");
        co_return std::nullopt;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        *why = bus.lastError().isValid() ? QStringLiteral("no system bus (%1)").arg(bus.lastError().message())
                                         : QStringLiteral("no system bus");
        co_return std::nullopt;
    }
    co_return bus;
}

QString describeFailure(const QDBusMessage &reply)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("avahi-daemon is not running");
    // The bus could not start it on demand (no such unit, masked, no activation here).
    if (name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")) ||
        name.startsWith(QLatin1String("org.freedesktop.systemd1.")))
        return QStringLiteral("avahi-daemon is not running (%1)")
            .arg(reply.errorMessage().simplified().left(200));
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return QStringLiteral("avahi-daemon does not answer");
    if (name == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return QStringLiteral("the system bus is gone");
    // An error may carry no text; its name then stands in. simplified() turns line breaks into
    // spaces, so the reason stays on one line.
    const QString message = reply.errorMessage().isEmpty() ? name : reply.errorMessage();
    return QStringLiteral("avahi-daemon: %1").arg(message.simplified().left(200));
}

} // namespace brimble::avahi
