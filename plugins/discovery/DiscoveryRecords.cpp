/*
 * Turns what a resolved service says about itself into a server address, and builds the TXT record
 * for announcing one. discoveredServer() checks address and port, then reads "path" and "serial"
 * through txtValue() and their own parsers. A bad path rejects the whole service, while a bad
 * serial only leaves the serial out.
 */
#include "DiscoveryRecords.h"

#include <QHostAddress>

namespace brimble {

Q_LOGGING_CATEGORY(lcDiscovery, "brimble.discovery", QtInfoMsg)

namespace {

constexpr qsizetype kMaxPathBytes = 200;
constexpr qsizetype kMaxSerialDigits = 18; // below qint64's limit

bool isPathCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

} // namespace

std::optional<QByteArray> txtValue(const QList<QByteArray> &txt, QByteArrayView key)
{
    int seen = 0;
    for (const QByteArray &entry : txt) {
        // Oversized entries count towards the limit too, since counting comes before the size
        // check.
        if (++seen > kMaxTxtEntries)
            break;
        if (entry.size() > kMaxTxtEntryBytes)
            continue;
        // Only the first '=' separates: "path=/a=b" gives the value "/a=b". An entry without one
        // is all key.
        const qsizetype equals = entry.indexOf('=');
        const QByteArrayView entryKey =
            equals < 0 ? QByteArrayView(entry) : QByteArrayView(entry).first(equals);
        if (entryKey.compare(key, Qt::CaseInsensitive) != 0)
            continue;
        // A key without '=' gives an empty value, not nullopt, so txtBasePath() refuses a bare
        // "path" but takes a missing one as "/".
        return equals < 0 ? QByteArray() : entry.mid(equals + 1);
    }
    return std::nullopt;
}

std::optional<QString> txtBasePath(const std::optional<QByteArray> &value)
{
    if (!value)
        return QStringLiteral("/");
    const QByteArray &path = *value;
    if (path.isEmpty() || path.size() > kMaxPathBytes || !path.startsWith('/'))
        return std::nullopt;
    for (const char c : path) {
        if (!isPathCharacter(c))
            return std::nullopt;
    }
    // The leading slash is cut off first: "/a/b" gives "a" and "b", and "/" gives one empty
    // segment, allowed as the last. "/a//b" has an empty one in the middle and is refused.
    const QList<QByteArray> segments = path.mid(1).split('/');
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QByteArray &segment = segments.at(i);
        const bool last = i == segments.size() - 1;
        if (segment == "." || segment == ".." || (segment.isEmpty() && !last))
            return std::nullopt;
    }
    // Latin-1 is exact here, as only ASCII characters got through the check above.
    QString text = QString::fromLatin1(path);
    if (!text.endsWith(u'/'))
        text += u'/';
    return text;
}

std::optional<qint64> txtSerial(const std::optional<QByteArray> &value)
{
    // Eighteen digits reach 999999999999999999 at most, so the conversion below cannot overflow.
    // Signs and spaces fail the digit check; "007" passes as 7.
    if (!value || value->isEmpty() || value->size() > kMaxSerialDigits)
        return std::nullopt;
    for (const char c : *value) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return value->toLongLong();
}

std::optional<DiscoveredServer> discoveredServer(const ResolvedService &service)
{
    QHostAddress address;
    if (!address.setAddress(service.address) || address.isNull() || !address.scopeId().isEmpty())
        return std::nullopt;
    if (address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal())
        return std::nullopt;
    if (service.port <= 0 || service.port > 65535)
        return std::nullopt;
    const std::optional<QString> path = txtBasePath(txtValue(service.txt, "path"));
    if (!path)
        return std::nullopt;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.toString());
    url.setPort(service.port);
    url.setPath(*path);
    if (!url.isValid())
        return std::nullopt;
    return DiscoveredServer{service.name, url, txtSerial(txtValue(service.txt, "serial"))};
}

QList<QByteArray> announcementTxt(const QString &basePath, std::optional<qint64> serial)
{
    QList<QByteArray> txt{"path=" + basePath.toUtf8()};
    if (serial)
        txt.append("serial=" + QByteArray::number(*serial));
    return txt;
}

} // namespace brimble
