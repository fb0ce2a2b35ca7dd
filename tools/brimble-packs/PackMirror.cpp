#include "PackMirror.h"

#include "asset_pack_manager/AssetPackTexts.h"
#include "asset_pack_manager/PackDownload.h"
#include "asset_pack_manager/PackFiles.h"
#include "base/AppConfig.h"
#include "base/Http.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;

// Beside the archives: what was checked, so that a run does not read every archive again.
constexpr char kStateName[] = ".mirror-state.json";
constexpr qint64 kMaxStateBytes = 16 * 1024 * 1024;

struct Checked {
    qint64 size = 0;
    qint64 modified = 0; // nanoseconds since the epoch
    QString sha256;
};

Checked statOf(const QString &path)
{
    const QFileInfo info(path);
    return {info.size(), info.lastModified().toMSecsSinceEpoch() * 1'000'000, {}};
}

QHash<QString, Checked> readState(const QString &path)
{
    QHash<QString, Checked> state;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxStateBytes)
        return state;
    const QByteArray bytes = file.readAll();
    const Json document = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!document.is_object())
        return state;
    for (const auto &[name, record] : document.items()) {
        if (!record.is_object() || !record.contains("size") || !record.contains("modified") ||
            !record.contains("sha256") || !record["size"].is_number_integer() ||
            !record["modified"].is_number_integer() || !record["sha256"].is_string())
            continue;
        state.insert(QString::fromStdString(name),
                     {record["size"].get<qint64>(), record["modified"].get<qint64>(),
                      QString::fromStdString(record["sha256"].get<std::string>())});
    }
    return state;
}

void writeJson(const QString &path, const Json &document)
{
    const QByteArray bytes = QByteArray::fromStdString(document.dump(2)) + '\n';
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

// The packs to copy, in the manifest's order: all, or those named and what they depend
// on (each once, however many paths lead to it).
QStringList selectPacks(const AssetPackManifest &manifest, const QStringList &packIds)
{
    QSet<QString> chosen;
    if (packIds.isEmpty()) {
        for (const auto &[id, pack] : manifest.packs())
            chosen.insert(id);
    } else {
        QStringList pending = packIds;
        while (!pending.isEmpty()) {
            const QString id = pending.takeLast();
            if (chosen.contains(id))
                continue;
            const AssetPack *pack = manifest.find(id);
            if (!pack)
                throw AssetPackException(QString::fromUtf8(packtext::kUnknownPack) + id);
            chosen.insert(id);
            pending.append(pack->dependencies);
        }
    }
    QStringList ordered;
    for (const auto &[id, pack] : manifest.packs()) {
        if (chosen.contains(id) && !ordered.contains(id))
            ordered.append(id);
    }
    return ordered;
}

} // namespace

QCoro::Task<QList<MirroredPack>> mirrorPacks(AssetPackManager &manager, QStringList packIds, QString folder,
                                             AssetPackProgress onProgress)
{
    const QByteArray body = co_await manager.fetchManifestDocument();
    Json document = Json::parse(body.constData(), body.constData() + body.size());
    const AssetPackManifest manifest = AssetPackManifest::fromJson(document, manager.manifestUrl());
    const QStringList selected = selectPacks(manifest, packIds);
    for (const QString &id : selected) {
        if (!AssetPackManager::isUsablePackId(id))
            throw PackRefusedError(
                QStringLiteral("Refusing the pack id \"%1\": it cannot name a file").arg(id));
    }

    const QString out = QDir::cleanPath(QDir(folder).absolutePath() + QString::fromLatin1(kMirrorUploadPath));
    packfiles::makeDirectories(out);
    const QString statePath = out + u'/' + QString::fromLatin1(kStateName);
    QHash<QString, Checked> state = readState(statePath);

    HttpClient client;
    PackDownloader downloader(client, manager.archiveTimeLimit());
    const QString downloading = QString::fromUtf8(packtext::kDownloading) + u'\n';
    QList<MirroredPack> mirrored;
    Json packs = Json::object();
    for (const QString &id : selected) {
        const AssetPack pack = *manifest.find(id);
        const QString expected = pack.sha256.toLower();
        MirroredPack result{id, pack.version,
                            id + u'-' + QString::number(pack.version) + QStringLiteral(".zip"), false};
        const QString target = out + u'/' + result.archiveName;

        bool present = false;
        if (QFileInfo(target).isFile()) {
            const Checked now = statOf(target);
            const auto known = state.constFind(result.archiveName);
            if (known != state.constEnd() && known->size == now.size && known->modified == now.modified) {
                present = known->sha256 == expected;
            } else {
                const QString digest = co_await packfiles::sha256OfFile(target);
                present = digest == expected;
                state.insert(result.archiveName, {now.size, now.modified, digest});
            }
        }
        if (!present) {
            const QUrl source = manifest.baseUri().resolved(QUrl(pack.url));
            if (!manager.isAllowedArchiveAddress(source))
                throw PackRefusedError(QStringLiteral("Refusing to download the pack %1 from %2: %3")
                                           .arg(id, addressForDisplay(source), allowedServersText()));
            DownloadRequest request;
            request.url = source;
            request.partPath = out + QStringLiteral("/.") + result.archiveName + QStringLiteral(".part");
            request.sha256 = expected;
            request.sizeHint = pack.size;
            request.what = QStringLiteral("the pack %1").arg(id);
            request.minProgressBytes = AssetPackManager::kMinProgressBytes;
            DownloadProgress progress = [&](qint64 received, qint64 total) {
                if (onProgress)
                    onProgress(id, std::clamp(total > 0 ? double(received) / double(total) : 0.0, 0.0, 0.95),
                               downloading + AssetPackManager::_formatBytes(received) +
                                   QStringLiteral(" / ") + AssetPackManager::_formatBytes(total));
            };
            const DownloadResult download = co_await downloader.download(request, progress);
            if (!download.matches)
                throw AssetPackException(
                    QString::fromUtf8(packtext::kDigestMismatch),
                    QStringLiteral("the archive of %1 from %2 has the SHA-256 digest %3, "
                                   "the manifest names %4")
                        .arg(id, addressForDisplay(source), download.sha256, expected));
            packfiles::flushDirectory(out);
            packfiles::renamePath(request.partPath, target);
            packfiles::removeFile(PackDownloader::recordPathOf(request.partPath));
            packfiles::flushDirectory(out);
            Checked now = statOf(target);
            now.sha256 = download.sha256;
            state.insert(result.archiveName, now);
            result.fetched = true;
        }
        if (onProgress)
            onProgress(id, 1.0, QString::fromUtf8(packtext::kReady));

        Json record = document["packs"][id.toStdString()];
        record["url"] = result.archiveName.toStdString();
        record["size"] = QFileInfo(target).size();
        packs[id.toStdString()] = std::move(record);
        mirrored.append(result);
    }

    // The manifest last: until it is replaced, the previous one and its archives stand.
    document["packs"] = std::move(packs);
    writeJson(out + QStringLiteral("/manifest.json"), document);

    QSet<QString> keep;
    for (const MirroredPack &pack : mirrored)
        keep.insert(pack.archiveName);
    Json stateDocument = Json::object();
    for (auto it = state.constBegin(); it != state.constEnd(); ++it) {
        if (keep.contains(it.key()))
            stateDocument[it.key().toStdString()] = {
                {"size", it->size}, {"modified", it->modified}, {"sha256", it->sha256.toStdString()}};
    }
    writeJson(statePath, stateDocument);
    // Archives (and unfinished ones) of packs that the manifest no longer lists.
    const QStringList names = QDir(out).entryList(
        {QStringLiteral("*.zip"), QStringLiteral(".*.zip.part"), QStringLiteral(".*.zip.part.json")},
        QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        QString archive = name;
        if (archive.startsWith(u'.')) {
            archive = archive.mid(1);
            archive.chop(archive.endsWith(QStringLiteral(".json")) ? 10 : 5);
        }
        if (!keep.contains(archive))
            packfiles::removeFile(out + u'/' + name);
    }
    co_return mirrored;
}

} // namespace brimble
