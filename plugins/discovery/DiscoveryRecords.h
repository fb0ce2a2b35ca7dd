#pragma once

#include "platform/ServerDiscovery.h"

#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QString>

#include <optional>

namespace brimble {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

// The DNS-SD service type of a content server.
inline constexpr const char *kContentServiceType = "_brimble-content._tcp";
// At most this many services are taken from one browse; the rest are ignored.
inline constexpr int kMaxDiscoveredServices = 64;
// TXT entries past these limits are ignored (a DNS TXT string holds 255 bytes).
inline constexpr int kMaxTxtEntries = 32;
inline constexpr int kMaxTxtEntryBytes = 255;

// A service as Avahi resolved it.
struct ResolvedService {
    QString name;
    QString address; // IPv4 or IPv6 text form
    int port = 0;
    QList<QByteArray> txt;
};

// The TXT value of `key` (compared without regard to case, as DNS-SD says); nullopt when
// the record has no such entry. The first entry of a key counts.
std::optional<QByteArray> txtValue(const QList<QByteArray> &txt, QByteArrayView key);

// The base path of a TXT "path" value: "/" when absent; ending with "/"; nullopt for a
// value that is not a plain absolute path (no query, fragment, dot segments, empty
// segments, or characters outside the URL's unreserved set, '%' escapes included).
std::optional<QString> txtBasePath(const std::optional<QByteArray> &value);

// A TXT "serial" value: digits only and fitting a qint64; else nullopt.
std::optional<qint64> txtSerial(const std::optional<QByteArray> &value);

// The server a resolved service describes: http://ADDRESS:PORT/PATH/. Nullopt for an
// address that is not one, an IPv6 link-local address (which needs an interface to
// mean anything), port 0, or a bad path.
std::optional<DiscoveredServer> discoveredServer(const ResolvedService &service);

// The TXT record of an announcement: path=PATH and, when there is one, serial=N.
QList<QByteArray> announcementTxt(const QString &basePath, std::optional<qint64> serial);

} // namespace brimble
