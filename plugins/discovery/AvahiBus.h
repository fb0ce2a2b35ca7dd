#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <chrono>
#include <optional>

// What the Avahi daemon offers on the system bus (its D-Bus API), and how to reach it
// without ever blocking for long.
namespace brimble::avahi {

inline constexpr const char *kService = "org.freedesktop.Avahi";
inline constexpr const char *kServerPath = "/";
inline constexpr const char *kServerInterface = "org.freedesktop.Avahi.Server";
inline constexpr const char *kEntryGroupInterface = "org.freedesktop.Avahi.EntryGroup";
inline constexpr const char *kServiceBrowserInterface = "org.freedesktop.Avahi.ServiceBrowser";
inline constexpr int kIfaceUnspec = -1;
inline constexpr int kProtoUnspec = -1;
inline constexpr int kProtoInet = 0;
// EntryGroup states (StateChanged, GetState).
inline constexpr int kGroupEstablished = 2;
inline constexpr int kGroupCollision = 3;
inline constexpr int kGroupFailure = 4;

// A method call to Avahi's object at `path`.
QDBusMessage methodCall(const QString &path, const char *interface, const char *method);

// The system bus, connected on a thread of its own so that a bus that never answers
// costs at most `within`; nullopt (with the reason in `why`) when there is none.
QCoro::Task<std::optional<QDBusConnection>> connectSystemBus(std::chrono::milliseconds within, QString *why);

// Why a call to Avahi failed, in plain English: the daemon is not running, does not
// answer, or said so.
QString describeFailure(const QDBusMessage &reply);

} // namespace brimble::avahi
