#pragma once

#include "PackUnzip.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

// The record of what an install put on disk, kept outside the content directory so that
// later damage (a changed, deleted or added file) can be found and mended.
namespace brimble {

// An index file that cannot be read or is not shaped like one.
class PackIndexError : public std::runtime_error {
public:
    explicit PackIndexError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// One file or link of an installed tree. Paths are relative to the content directory
// ("songs/sub/a.txt"), with "/" between folders.
struct PackFileRecord {
    enum class Kind { File, Link, Other };
    QString path;
    Kind kind = Kind::File;
    qint64 size = 0;    // files
    QString sha256;     // files: 64 lower-case hexadecimal digits
    QString linkTarget; // links
    bool operator==(const PackFileRecord &) const = default;
};

struct PackIndex {
    QString packId;
    qint64 version = 0;
    QString archiveSha256;
    QStringList dependencies;
    // Where the archive came from, for adults ("the content server (URL)"); empty in
    // indexes written before it was recorded.
    QString source;
    std::vector<PackFileRecord> files; // sorted by path

    QByteArray toJson() const;
    // Throws PackIndexError.
    static PackIndex fromJson(const QByteArray &bytes);
};

// What differs between an index and the tree found on disk, each list sorted.
struct PackDamage {
    QStringList missing;
    QStringList changed;
    QStringList added;
    bool isEmpty() const { return missing.isEmpty() && changed.isEmpty() && added.isEmpty(); }
};

namespace packindex {

// The upper bounds of a tree the index describes; past them the scan fails.
constexpr int kMaxDepth = 128;
constexpr qsizetype kMaxEntries = 1'000'000;
constexpr qint64 kMaxIndexFileBytes = 256 * 1024 * 1024;

// Every file and link below root/packId, never following a link, sorted by path; files
// with their SHA-256 digests. A file that `written` lists under its path (relative to
// root), with the same inode and size, takes the digest recorded as it was written;
// every other file is read and hashed. Blocking: run it off the GUI thread. Throws
// PackFileError.
std::vector<PackFileRecord> scanTree(const QString &root, const QString &packId,
                                     const WrittenFiles &written = {});

PackDamage compare(const std::vector<PackFileRecord> &recorded, const std::vector<PackFileRecord> &found);

// Reads an index file; throws PackIndexError or PackFileError. Blocking.
PackIndex readFile(const QString &path);
// Writes an index file atomically and durably; throws PackFileError. Blocking.
void writeFile(const QString &path, const PackIndex &index);

} // namespace packindex

} // namespace brimble
