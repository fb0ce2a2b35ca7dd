/*
 * Turns raw request text into values the server can act on, and file facts into header and log
 * text, keeping no state between calls except a constant type table. A file request goes through
 * safeRelativeSegments and then resolveInsideRoot, and the opened file's facts feed entityTag and
 * httpDate. On a later request ifRangeMatches compares those same strings, which decides whether
 * interpretRange is consulted at all. Malformed input comes back as an empty optional or as the
 * default RangeResult, so the caller picks the status code.
 */
#include "HttpMessage.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

namespace brimble::content_server {

namespace {

bool isDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Digits only, and small enough for a file offset; anything else is malformed.
std::optional<qint64> parseOffset(const QByteArray &text)
{
    // Eighteen digits stay below the qint64 maximum of about 9.22e18, so the conversion cannot
    // overflow; leading zeros count towards the eighteen.
    if (!isDigits(text) || text.size() > 18)
        return std::nullopt;
    return text.toLongLong();
}

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works lazily: converting to QString is what runs it, so this must come before
    // hasError().
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

// Malformed headers yield the default result, which is served as the whole file; only a
// well-formed range with no byte in the file is Unsatisfiable. For 1000 bytes, "bytes=200-" gives
// 200 to 999, "bytes=900-5000" gives 900 to 999, "bytes=1000-" is Unsatisfiable and "bytes=5-2"
// means the whole file.
RangeResult interpretRange(const QByteArray &rangeHeader, qint64 fileSize)
{
    RangeResult whole;
    const QByteArray rangeText = rangeHeader.trimmed();
    if (!rangeText.startsWith("bytes="))
        return whole;
    const QByteArray set = rangeText.mid(6).trimmed();
    // serveFile refuses several ranges by the library's own count of them, not by this result.
    if (set.contains(','))
        return whole;
    const qsizetype dash = set.indexOf('-');
    if (dash < 0)
        return whole;
    const QByteArray firstText = set.left(dash).trimmed();
    const QByteArray lastText = set.mid(dash + 1).trimmed();

    RangeResult result;
    result.kind = RangeResult::Partial;
    if (firstText.isEmpty()) {
        // A suffix: the last N bytes.
        const std::optional<qint64> suffix = parseOffset(lastText);
        if (!suffix)
            return whole;
        // An empty file has no last byte, so without this check the range would run from 0 to -1.
        if (*suffix == 0 || fileSize == 0)
            return {RangeResult::Unsatisfiable, {}};
        // A suffix longer than the file is cut to all of it: 5000 of 1000 bytes gives 0 to 999.
        result.range = {qMax<qint64>(0, fileSize - *suffix), fileSize - 1};
        return result;
    }
    const std::optional<qint64> first = parseOffset(firstText);
    if (!first)
        return whole;
    qint64 last = fileSize - 1;
    if (!lastText.isEmpty()) {
        const std::optional<qint64> parsedLast = parseOffset(lastText);
        // Compared before clamping, so that a reversed range counts as malformed, not as one past
        // the end.
        if (!parsedLast || *parsedLast < *first)
            return whole;
        last = qMin(*parsedLast, fileSize - 1);
    }
    if (*first >= fileSize)
        return {RangeResult::Unsatisfiable, {}};
    result.range = {*first, last};
    return result;
}

QHash<QString, QString> parseFormBody(const QByteArray &body)
{
    QHash<QString, QString> fields;
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its value.
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        QByteArray name = equals < 0 ? pair : pair.left(equals);
        QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        // Plus signs must be replaced before percent-decoding, or an encoded plus would be lost:
        // "a%2Bb+c" becomes "a+b c".
        name.replace('+', ' ');
        value.replace('+', ' ');
        const QString decodedName = QString::fromUtf8(QByteArray::fromPercentEncoding(name));
        // The first of several fields with the same name wins. Invalid UTF-8 is replaced here, not
        // refused as in decodeUtf8.
        if (!fields.contains(decodedName))
            fields.insert(decodedName, QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return fields;
}

QByteArray contentTypeForFile(const QString &fileName)
{
    static const QHash<QString, QByteArray> types = {
        {QStringLiteral("json"), "application/json; charset=utf-8"},
        {QStringLiteral("zip"), "application/zip"},
        {QStringLiteral("mp4"), "video/mp4"},
        {QStringLiteral("m4v"), "video/mp4"},
        {QStringLiteral("webm"), "video/webm"},
        {QStringLiteral("jpg"), "image/jpeg"},
        {QStringLiteral("jpeg"), "image/jpeg"},
        {QStringLiteral("png"), "image/png"},
        {QStringLiteral("gif"), "image/gif"},
        {QStringLiteral("webp"), "image/webp"},
        {QStringLiteral("svg"), "image/svg+xml"},
        {QStringLiteral("mp3"), "audio/mpeg"},
        {QStringLiteral("ogg"), "audio/ogg"},
        {QStringLiteral("html"), "text/html; charset=utf-8"},
        {QStringLiteral("htm"), "text/html; charset=utf-8"},
        {QStringLiteral("css"), "text/css; charset=utf-8"},
        {QStringLiteral("js"), "text/javascript; charset=utf-8"},
        {QStringLiteral("txt"), "text/plain; charset=utf-8"},
        {QStringLiteral("vtt"), "text/vtt; charset=utf-8"},
    };
    // Only the part after the last dot counts, in any case: "a.tar.ZIP" is a zip.
    return types.value(QFileInfo(fileName).suffix().toLower(), "application/octet-stream");
}

std::optional<QStringList> safeRelativeSegments(const QByteArray &encodedRelativePath)
{
    // Decoding first means "%2e%2e", "%2F" and "%5C" are judged as what they stand for.
    const std::optional<QString> decoded = decodeUtf8(QByteArray::fromPercentEncoding(encodedRelativePath));
    if (!decoded)
        return std::nullopt;
    if (decoded->contains(QChar(u'\0')) || decoded->contains(u'\\'))
        return std::nullopt;
    QStringList segments;
    // Empty parts vanish, so "a//b/" gives "a" and "b"; an empty path gives an empty list, which
    // resolveInsideRoot turns down.
    for (const QString &segment : decoded->split(u'/', Qt::SkipEmptyParts)) {
        if (segment == u"." || segment == u"..")
            return std::nullopt;
        for (const QChar c : segment) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return std::nullopt;
        }
        segments.append(segment);
    }
    return segments;
}

std::optional<QString> resolveInsideRoot(const QString &canonicalRoot, const QStringList &segments)
{
    if (canonicalRoot.isEmpty() || segments.isEmpty())
        return std::nullopt;
    const QFileInfo candidate(canonicalRoot + u'/' + segments.join(u'/'));
    // Symbolic links are resolved here, so the prefix check below judges where a link leads, not
    // where it lies.
    const QString canonical = candidate.canonicalFilePath(); // empty when missing or a dangling link
    if (canonical.isEmpty())
        return std::nullopt;
    // The closing slash keeps a sibling out: with root "/srv/packs", "/srv/packs-old/x" must not
    // match.
    const QString rootWithSlash = canonicalRoot.endsWith(u'/') ? canonicalRoot : canonicalRoot + u'/';
    if (!canonical.startsWith(rootWithSlash))
        return std::nullopt;
    if (!QFileInfo(canonical).isFile())
        return std::nullopt;
    return canonical;
}

QByteArray entityTag(quint64 inode, qint64 size, qint64 modifiedNanoseconds)
{
    // The quotes belong to the tag, since ifRangeMatches compares the whole value. Inode 255, size
    // 4096 and time 1 give "ff-1000-1".
    return '"' + QByteArray::number(inode, 16) + '-' + QByteArray::number(size, 16) + '-' +
           QByteArray::number(modifiedNanoseconds, 16) + '"';
}

QByteArray httpDate(qint64 secondsSinceEpoch)
{
    // Built by hand: the C library's names of days and months follow the locale.
    static constexpr const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime time = QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC);
    const QDate date = time.date();
    const QTime clock = time.time();
    const auto twoDigits = [](int value) { return QByteArray::number(value).rightJustified(2, '0'); };
    // Qt numbers Monday 1 to Sunday 7, so the remainder moves Sunday to index 0. Second 0 gives
    // "Thu, 01 Jan 1970 00:00:00 GMT".
    return QByteArray(days[date.dayOfWeek() % 7]) + ", " + twoDigits(date.day()) + ' ' +
           months[date.month() - 1] + ' ' + QByteArray::number(date.year()).rightJustified(4, '0') + ' ' +
           twoDigits(clock.hour()) + ':' + twoDigits(clock.minute()) + ':' + twoDigits(clock.second()) +
           " GMT";
}

bool ifRangeMatches(const QByteArray &ifRange, const QByteArray &entityTag, qint64 modifiedSeconds,
                    qint64 nowSeconds)
{
    const QByteArray value = ifRange.trimmed();
    // Weak tags do not promise identical bytes, which joining two parts of a download requires.
    if (value.startsWith("W/"))
        return false;
    if (value.startsWith('"'))
        return value == entityTag;
    // A date: the one this server sent as Last-Modified, of a file that has not changed
    // within the second before (a change within the same second would keep the date).
    return modifiedSeconds < nowSeconds && value == httpDate(modifiedSeconds);
}

QString maskSecret(const QString &secret)
{
    const qsizetype length = secret.size();
    // Short values would be given away by even a few characters.
    if (length < 16)
        return QStringLiteral("…(%1 chars)").arg(length);
    // Escaping leaves only ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(printablePath(secret.left(6).toUtf8())) +
           QStringLiteral("…(%1 chars)").arg(length);
}

QByteArray printablePath(const QByteArray &path)
{
    constexpr qsizetype maxLogged = 300;
    QByteArray out;
    for (const char c : path.left(maxLogged)) {
        // Where char is signed, bytes from 0x80 up would be negative and print wrongly; as
        // unsigned, 0xC3 becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        // Spaces are escaped too, since they separate the fields of a log line; an existing "%"
        // stays as it is.
        if (byte < 0x21 || byte >= 0x7f)
            out += '%' + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        else
            out += c;
    }
    if (path.size() > maxLogged)
        out += "...";
    return out;
}

} // namespace brimble::content_server
