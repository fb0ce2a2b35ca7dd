/*
 * Reads, checks and writes the media index, the JSON list of files with their sizes and digests.
 * parseMediaIndex takes the bytes through the size, nesting and count bounds, lets
 * mediaPathProblem and isMediaDigest judge each record, then sorts the list and hands it to
 * checkDistinctMediaPaths for the rules that span several files. mediaIndexDocument goes the other
 * way, from a list to text. The functions share no state. A bad index ends in a MediaIndexError,
 * while mediaPathProblem returns its reason as text and leaves the wording around it to the
 * caller.
 */
#include "MediaFiles.h"

#include <QHash>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;

// Two names that one file system keeps apart and another (FAT on a USB stick, the
// default on macOS) takes for the same file.
QString foldedCase(const QString &path)
{
    return path.toCaseFolded();
}

} // namespace

bool isMediaDigest(const QString &text)
{
    constexpr int kDigestLength = 64;
    // Spelled-out ASCII ranges, because QChar::isDigit would also accept the digits of other
    // scripts.
    return text.size() == kDigestLength && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
           });
}

void sortMediaFiles(QList<MediaFile> &files)
{
    // Comparing the QStrings themselves would go by UTF-16 units and give another order: U+FF01
    // sorts before U+1F600 by UTF-8 bytes (EF before F0) but after it by UTF-16 (FF01 after D83D).
    std::sort(files.begin(), files.end(),
              [](const MediaFile &a, const MediaFile &b) { return a.path.toUtf8() < b.path.toUtf8(); });
}

void checkDistinctMediaPaths(const QList<MediaFile> &files)
{
    QHash<QString, QString> seen;
    // Holds each parent folder of each file, case-folded: "a/b/c.mp4" adds "a" and "a/b".
    QSet<QString> folders;
    for (const MediaFile &file : files) {
        const QString key = foldedCase(file.path);
        if (const auto other = seen.constFind(key); other != seen.constEnd())
            throw MediaIndexError(
                *other == file.path ? QStringLiteral("the media index lists %1 twice").arg(file.path)
                                    : QStringLiteral("the media index lists %1 and %2, which differ only in "
                                                     "letter case")
                                          .arg(*other, file.path));
        seen.insert(key, file.path);
        const QStringList segments = key.split(u'/');
        for (qsizetype length = 1; length < segments.size(); ++length)
            folders.insert(segments.first(length).join(u'/'));
    }
    // Needs a second pass, since the folder may come from a later entry: "a" listed before
    // "a/b.mp4" is found only once all folders are known. Folding makes a file "Songs" clash with
    // the folder of "songs/x.mp4" too.
    for (const MediaFile &file : files) {
        if (folders.contains(foldedCase(file.path)))
            throw MediaIndexError(
                QStringLiteral("the media index lists %1 both as a file and as a folder").arg(file.path));
    }
}

QString mediaPathProblem(const QString &path)
{
    // The length bounds count UTF-8 bytes, not characters: "ä" takes two.
    const QByteArray bytes = path.toUtf8();
    if (path.isEmpty())
        return QStringLiteral("the path is empty");
    if (bytes.size() > kMaxMediaPathBytes)
        return QStringLiteral("the path is longer than %1 bytes").arg(kMaxMediaPathBytes);
    if (path.startsWith(u'/'))
        return QStringLiteral("the path is absolute");
    if (path.contains(u'\\'))
        return QStringLiteral("the path holds a backslash");
    for (const QChar c : path) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            return QStringLiteral("the path holds a control character");
    }
    // The parts include the file name, and split keeps empty ones, so "a//b" and "songs/" both
    // reach the check for an empty part.
    const QStringList segments = path.split(u'/');
    if (segments.size() > kMaxMediaDepth)
        return QStringLiteral("the path lies more than %1 folders deep").arg(kMaxMediaDepth);
    for (const QString &segment : segments) {
        if (segment.isEmpty())
            return QStringLiteral("the path has an empty part");
        // Tested before the general rule on leading dots, which would also catch these two, so
        // that the message names the exact cause.
        if (segment == u"." || segment == u"..")
            return QStringLiteral("the path has a \".\" or \"..\" part");
        if (segment.startsWith(u'.'))
            return QStringLiteral("a part of the path starts with a dot");
        if (segment.toUtf8().size() > kMaxMediaNameBytes)
            return QStringLiteral("a part of the path is longer than %1 bytes").arg(kMaxMediaNameBytes);
    }
    // Concerns the top level alone, where the index lies; "songs/media.json" passes.
    if (path == QLatin1String(kMediaIndexName))
        return QStringLiteral("it is the index itself");
    return {};
}

QList<MediaFile> parseMediaIndex(const QByteArray &bytes)
{
    if (bytes.size() > kMaxMediaIndexBytes)
        throw MediaIndexError(
            QStringLiteral("the media index is larger than %1 bytes").arg(kMaxMediaIndexBytes));
    // The parser calls this with depth 0 for the outermost value, 1 for the "files" array and 2
    // for a record, so eight levels (0 to 7) pass and the ninth throws. The MediaIndexError is no
    // Json::exception and therefore leaves the parse without being reworded by the catch below.
    const Json::parser_callback_t boundDepth = [](int depth, Json::parse_event_t event, Json &) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxMediaIndexNesting)
            throw MediaIndexError(QStringLiteral("the media index is nested too deeply"));
        return true;
    };
    Json document;
    try {
        document = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), boundDepth);
    } catch (const Json::exception &e) {
        throw MediaIndexError(
            QStringLiteral("the media index is not valid JSON: %1").arg(QString::fromUtf8(e.what())));
    }
    const auto list = document.is_object() ? document.find("files") : document.end();
    if (!document.is_object() || list == document.end() || !list->is_array())
        throw MediaIndexError(QStringLiteral("the media index must be an object with an array \"files\""));
    if (list->size() > size_t(kMaxMediaFiles))
        throw MediaIndexError(QStringLiteral("the media index lists more than %1 files").arg(kMaxMediaFiles));
    QList<MediaFile> files;
    files.reserve(qsizetype(list->size()));
    for (const Json &record : *list) {
        // For a record that is no object, such as a bare 5, all three become end(), and the
        // condition below stops at its first test before anything is dereferenced.
        const auto path = record.is_object() ? record.find("path") : record.end();
        const auto size = record.is_object() ? record.find("size") : record.end();
        const auto sha = record.is_object() ? record.find("sha256") : record.end();
        if (!record.is_object() || path == record.end() || !path->is_string() || size == record.end() ||
            !size->is_number_integer() || sha == record.end() || !sha->is_string())
            throw MediaIndexError(QStringLiteral("each file of the media index needs a string \"path\", an "
                                                 "integer \"size\" and a string \"sha256\""));
        MediaFile file;
        file.path = QString::fromStdString(path->get<std::string>());
        if (const QString problem = mediaPathProblem(file.path); !problem.isEmpty())
            throw MediaIndexError(QStringLiteral("the media index names \"%1\": %2").arg(file.path, problem));
        // The parser keeps non-negative integers as unsigned, so 9223372036854775808 would turn
        // negative if read as qint64; it is compared unsigned and refused, as is -1. Zero is
        // accepted.
        if (size->is_number_unsigned() ? size->get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                                       : size->get<qint64>() < 0)
            throw MediaIndexError(
                QStringLiteral("the size of %1 in the media index is out of range").arg(file.path));
        file.size = size->get<qint64>();
        // Lowered before it is kept, so that later code can compare digests as plain text.
        file.sha256 = QString::fromStdString(sha->get<std::string>()).toLower();
        if (!isMediaDigest(file.sha256))
            throw MediaIndexError(
                QStringLiteral("the digest of %1 in the media index is not 64 hexadecimal digits")
                    .arg(file.path));
        files.append(file);
    }
    sortMediaFiles(files);
    checkDistinctMediaPaths(files);
    return files;
}

QByteArray mediaIndexDocument(QList<MediaFile> files)
{
    // Works on its own copy, so the caller's list keeps its order. The paths are not checked here;
    // a caller that needs that runs checkDistinctMediaPaths and mediaPathProblem itself.
    sortMediaFiles(files);
    // An explicit array, so that an empty list is written as [] and parses again, where a default
    // Json would be written as null.
    Json list = Json::array();
    for (const MediaFile &file : files)
        list.push_back(
            {{"path", file.path.toStdString()}, {"size", file.size}, {"sha256", file.sha256.toStdString()}});
    Json document = Json::object();
    document["files"] = std::move(list);
    return QByteArray::fromStdString(document.dump(2)) + '\n';
}

} // namespace brimble
