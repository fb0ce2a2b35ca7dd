#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The pieces of HTTP the sample content server handles itself, on top of its HTTP
// library: byte ranges, form bodies, content types, and mapping a request path onto a
// folder without ever leaving it.
namespace brimble::content_server {

// A satisfiable byte range of a file: first and last byte, both included.
struct ByteRange {
    qint64 first = 0;
    qint64 last = 0;
    qint64 length() const { return last - first + 1; }
};

struct RangeResult {
    enum Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Whole;
    ByteRange range;
};

// Interprets a Range header for a file of the given size. A missing, malformed or
// multi-range header asks for the whole file (multiple ranges are allowed to be
// answered with the whole representation).
RangeResult interpretRange(const QByteArray &rangeHeader, qint64 fileSize);

// Decodes an application/x-www-form-urlencoded body ("+" is a space, UTF-8
// percent escapes). When a name repeats, its first value counts.
QHash<QString, QString> parseFormBody(const QByteArray &body);

// The Content-Type for a file name, by its extension.
QByteArray contentTypeForFile(const QString &fileName);

// The segments of a relative request path below a served folder, after percent
// decoding, or nothing when the path could name something outside the folder or
// is not a plain file path (dot segments, backslashes, NUL, invalid UTF-8).
std::optional<QStringList> safeRelativeSegments(const QByteArray &encodedRelativePath);

// The canonical path of a regular file inside `root` named by `segments`, or
// nothing when there is none. Links are resolved first, so a link that leads out
// of the folder (or a sibling whose name starts with the folder's) is refused.
std::optional<QString> resolveInsideRoot(const QString &canonicalRoot, const QStringList &segments);

// A file's validators: a strong entity tag made of its inode, size and modification
// time (in nanoseconds), and its modification time as an HTTP date.
QByteArray entityTag(quint64 inode, qint64 size, qint64 modifiedNanoseconds);
QByteArray httpDate(qint64 secondsSinceEpoch);

// Whether an If-Range value names the file as it is now, so that its Range may be
// served: the file's entity tag compared strongly (a weak tag never matches), or its
// Last-Modified date when that is a strong validator (unchanged for at least a second).
bool ifRangeMatches(const QByteArray &ifRange, const QByteArray &entityTag, qint64 modifiedSeconds,
                    qint64 nowSeconds);

// A token shortened for logs: enough to tell registrations apart, never the token.
// The visible part is escaped as printablePath escapes a path.
QString maskSecret(const QString &secret);

// A request path made safe for a log line: non-printable bytes escaped, long paths cut.
QByteArray printablePath(const QByteArray &path);

} // namespace brimble::content_server
