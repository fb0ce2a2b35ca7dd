#pragma once

#include <QHash>
#include <QString>

#include <QCoroTask>

namespace brimble {

// A file as the unpacking wrote it: its inode (so that a later look at the tree can tell
// that it is still the same file), its size and the SHA-256 digest of its bytes.
struct WrittenFile {
    quint64 inode = 0;
    qint64 size = 0;
    QString sha256;
};
// By path below the destination, "/" between folders ("songs/sub/a.txt"), with the
// links already unpacked resolved: the path at which the file lies on disk.
using WrittenFiles = QHash<QString, WrittenFile>;

// Unpacks a pack archive into a folder, entry by entry in central-directory order:
// - a name that occurs twice: the later entry replaces the earlier one;
// - folder entries (ending in "/" or "\") create nothing; "\" separates folders;
// - names that are absolute, not UTF-8, or that lead outside the folder once "." and
//   ".." are applied and the links already unpacked are followed, are skipped;
// - a link entry (Unix file type) becomes a link only when its target is relative and
//   stays inside the folder from the link's own place; otherwise it is skipped;
// - a file is never written through a link: an existing link of the same name is
//   replaced, and every folder on the way is opened without following links;
// - at the end, links that other links have turned to lead outside are removed.
// Stored and deflated entries are read raw and inflated here, their CRC-32 checked;
// other methods are decoded by libzip.
// Throws PackArchiveError when the archive cannot be read or an entry cannot be
// decoded (encrypted, unknown compression, damaged data, more bytes than its header
// declares), and PackFileError when a file or folder cannot be written. Names, folders
// and links are settled on the calling thread, whose event loop keeps running; files are
// filled on disk threads, two at once where there are two cores.
// Completes with the files it wrote, each hashed from the very bytes written to it.
QCoro::Task<WrittenFiles> unpackArchive(QString archivePath, QString destination);

// What an archive's central directory declares, read before anything is unpacked.
struct ArchiveSummary {
    qint64 entries = 0;
    qint64 expandedBytes = 0; // the sum of the entries' uncompressed sizes
};
// Throws PackArchiveError when the archive cannot be read.
ArchiveSummary summarizeArchive(const QString &archivePath);

} // namespace brimble
