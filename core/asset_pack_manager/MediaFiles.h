#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <stdexcept>

// The media index: the list of the videos and pictures that pages play from the content
// server, so that a mirror can copy them and the app can check each one before it plays
// it (the signed manifest names the index's digest, see MediaIndexRecord). It lies at
// media/media.json beside the packs' upload folder:
//
//   {"files": [{"path": "song-twinkle.mp4", "size": 1234, "sha256": "<64 hex>"}, ...]}
//
// Paths are relative to the media folder, "/"-separated, sorted by their UTF-8 bytes.
namespace brimble {

inline constexpr char kMediaIndexName[] = "media.json";

// Bounds on an index read from a server: its size, its number of files and each path.
inline constexpr qint64 kMaxMediaIndexBytes = 8 * 1024 * 1024;
inline constexpr int kMaxMediaFiles = 20000;
inline constexpr int kMaxMediaPathBytes = 1024;
inline constexpr int kMaxMediaNameBytes = 255;
inline constexpr int kMaxMediaDepth = 16;
inline constexpr int kMaxMediaIndexNesting = 8;

struct MediaFile {
    QString path;
    qint64 size = 0;
    QString sha256; // 64 lower-case hexadecimal digits
    friend bool operator==(const MediaFile &, const MediaFile &) = default;
};

// An index that cannot be used; the message names the problem.
class MediaIndexError : public std::runtime_error {
public:
    explicit MediaIndexError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Why `path` cannot name a file of the media folder (empty, absolute, "." or ".."
// segments, a segment that starts with a dot, a backslash, a control character, too long
// or too deep, the index itself); an empty text when it can.
QString mediaPathProblem(const QString &path);

// Reads an index document and checks every bound; throws MediaIndexError. The files come
// back sorted, digests in lower case.
QList<MediaFile> parseMediaIndex(const QByteArray &bytes);

// The index document of these files (sorted as they must be).
QByteArray mediaIndexDocument(QList<MediaFile> files);

// Sorts files as an index lists them (by the UTF-8 bytes of their paths).
void sortMediaFiles(QList<MediaFile> &files);

// Throws MediaIndexError unless the files fit one folder: no path twice, none that is
// another's folder, none that differ in letter case alone.
void checkDistinctMediaPaths(const QList<MediaFile> &files);

// Whether text is 64 hexadecimal digits (either case).
bool isMediaDigest(const QString &text);

} // namespace brimble
