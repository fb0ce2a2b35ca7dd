#pragma once

#include "asset_pack_manager/ManifestSource.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace brimble::test {

// The content server's manifest and signature paths, and the keys of the stored copy.
inline const QString kManifestPath = QString::fromLatin1(ManifestSource::kManifestPath);
inline const QString kSignaturePath = kManifestPath + QLatin1String(kSignatureFileSuffix);
inline const QString kCacheKey = QString::fromLatin1(ManifestSource::kManifestCacheKey);
inline const QString kSignatureKey = QString::fromLatin1(ManifestSource::kManifestSignatureKey);

// A ZIP archive written byte by byte, so that tests can make entries no honest tool
// writes: raw name bytes, links, wrong checksums, encryption flags, unknown methods.
// Entries are stored (not compressed) unless `method` says otherwise.
class RawZip {
public:
    struct Entry {
        QByteArray name;
        QByteArray data;
        quint32 unixMode = 0100644; // S_IFLNK | 0777 (0120777) makes a link whose target is data
        quint16 flags = 0;          // bit 0: encrypted, bit 11: UTF-8 name
        quint16 method = 0;         // 0 stored, 8 deflated (data then holds the raw deflate stream)
        bool badCrc = false;
        // What the headers declare (the data's size otherwise), and the CRC of the
        // uncompressed bytes (the data's otherwise).
        std::optional<quint32> uncompressedSize = std::nullopt;
        std::optional<quint32> crc = std::nullopt;
    };
    // A deflated entry of `content` whose headers declare `declaredSize` bytes.
    static Entry deflated(const QByteArray &name, const QByteArray &content, quint32 declaredSize);
    RawZip &file(const QByteArray &name, const QByteArray &data);
    RawZip &link(const QByteArray &name, const QByteArray &target);
    RawZip &entry(Entry entry);
    QByteArray bytes() const;

private:
    QList<Entry> _entries;
};

// Writes a pack archive with the pack builder from files given as relative path ->
// content (a content starting with "->" makes a link to the rest).
QByteArray packArchive(const QString &topName, const QMap<QString, QByteArray> &files);

QString sha256Hex(const QByteArray &bytes);

// One pack record of a manifest.
struct PackRecord {
    QString id;
    qint64 version = 1;
    QString url;
    QString sha256;
    qint64 size = 0;
    QString entry;
    QStringList dependencies;
};
QByteArray manifestJson(const QList<PackRecord> &packs);

// Every file and link below a folder: relative path -> content, or "-> target" for a link.
QMap<QString, QByteArray> readTree(const QString &root);

// The names directly inside a folder (hidden ones included), sorted.
QStringList listNames(const QString &folder);

void writeFile(const QString &path, const QByteArray &content);

// Points this process's open descriptor of the file at /dev/full, so that every further
// write fails with "No space left on device". False when no descriptor has the file open.
bool redirectToFullDevice(const QString &path);

} // namespace brimble::test
