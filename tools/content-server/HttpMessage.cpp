#include "HttpMessage.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

namespace brimble::content_server {

namespace {

constexpr int maxHeaderFields = 100;

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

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
    if (!isDigits(text) || text.size() > 18)
        return std::nullopt;
    return text.toLongLong();
}

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

qsizetype findHeadEnd(const QByteArray &buffer)
{
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    const qsizetype crlfEnd = crlf < 0 ? -1 : crlf + 4;
    const qsizetype lfEnd = lf < 0 ? -1 : lf + 2;
    if (crlfEnd < 0 || lfEnd < 0)
        return qMax(crlfEnd, lfEnd);
    return qMin(crlfEnd, lfEnd);
}

ParsedHead parseRequestHead(const QByteArray &head)
{
    ParsedHead result;
    auto refuse = [&result](int status, const char *reason) {
        result.errorStatus = status;
        result.errorReason = reason;
        return result;
    };

    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // A client may send stray blank lines before the request line.
    while (!lines.isEmpty() && lines.first().isEmpty())
        lines.removeFirst();
    if (lines.isEmpty())
        return refuse(400, "empty request");

    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty())
        return refuse(400, "malformed request line");
    RequestHead request;
    request.method = parts[0];
    request.target = parts[1];
    request.version = parts[2];
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0")
        return refuse(505, "unsupported HTTP version");
    if (!request.target.startsWith('/'))
        return refuse(400, "only origin-form targets are served");
    for (const char c : request.target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return refuse(400, "control character in target");
    }
    const qsizetype query = request.target.indexOf('?');
    request.path = query < 0 ? request.target : request.target.left(query);

    if (lines.size() - 1 > maxHeaderFields)
        return refuse(431, "too many header fields");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refuse(400, "folded header field");
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon)))
            return refuse(400, "malformed header field");
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            if (request.headers.contains(name) && request.headers.value(name) != value)
                return refuse(400, "conflicting Content-Length");
            const std::optional<qint64> length = parseOffset(value);
            if (!length)
                return refuse(400, "malformed Content-Length");
            request.contentLength = *length;
        }
        if (request.headers.contains(name))
            request.headers[name] += ", " + value;
        else
            request.headers.insert(name, value);
    }
    if (request.headers.contains("transfer-encoding"))
        return refuse(501, "chunked request bodies are not supported");
    if (request.version == "HTTP/1.1" && !request.headers.contains("host"))
        return refuse(400, "missing Host");
    result.request = std::move(request);
    return result;
}

RangeResult interpretRange(const QByteArray &rangeHeader, qint64 fileSize)
{
    RangeResult whole;
    const QByteArray rangeText = rangeHeader.trimmed();
    if (!rangeText.startsWith("bytes="))
        return whole;
    const QByteArray set = rangeText.mid(6).trimmed();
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
        if (*suffix == 0 || fileSize == 0)
            return {RangeResult::Unsatisfiable, {}};
        result.range = {qMax<qint64>(0, fileSize - *suffix), fileSize - 1};
        return result;
    }
    const std::optional<qint64> first = parseOffset(firstText);
    if (!first)
        return whole;
    qint64 last = fileSize - 1;
    if (!lastText.isEmpty()) {
        const std::optional<qint64> parsedLast = parseOffset(lastText);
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
    for (const QByteArray &pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        QByteArray name = equals < 0 ? pair : pair.left(equals);
        QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        name.replace('+', ' ');
        value.replace('+', ' ');
        const QString decodedName = QString::fromUtf8(QByteArray::fromPercentEncoding(name));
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
    const QString canonical = candidate.canonicalFilePath(); // empty when missing or a dangling link
    if (canonical.isEmpty())
        return std::nullopt;
    const QString rootWithSlash = canonicalRoot.endsWith(u'/') ? canonicalRoot : canonicalRoot + u'/';
    if (!canonical.startsWith(rootWithSlash))
        return std::nullopt;
    if (!QFileInfo(canonical).isFile())
        return std::nullopt;
    return canonical;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

QString maskSecret(const QString &secret)
{
    const qsizetype length = secret.size();
    // Short values would be given away by even a few characters.
    if (length < 16)
        return QStringLiteral("…(%1 chars)").arg(length);
    return secret.left(6) + QStringLiteral("…(%1 chars)").arg(length);
}

QByteArray printablePath(const QByteArray &path)
{
    constexpr qsizetype maxLogged = 300;
    QByteArray out;
    for (const char c : path.left(maxLogged)) {
        const auto byte = static_cast<unsigned char>(c);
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
