/*
 * Turns a folder of media into an index with a path, size and digest for each file, and ties that
 * index to a pack manifest. The walk gathers the entries, which are sorted, checked for clashing
 * paths and only then written, so a refused file leaves an earlier index untouched. A second step
 * hashes the index as it lies on disk and records the result in the manifest. It has to run after
 * the index is written and before the manifest is signed, since it changes the manifest's bytes.
 * Failures to read, write or accept a file surface as PackBuildError.
 */
#include "MediaIndex.h"

#include "PackBuilder.h"
#include "asset_pack_manager/PackFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

namespace brimble {

namespace {

// Recurses with root fixed, so that paths stay relative to the media folder, while depth counts
// the folders between root and folder.
void collectMedia(const QString &root, const QString &folder, int depth, QList<MediaFile> &files)
{
    // Hidden and System make broken links and special files show up here, to be refused below
    // instead of silently left out.
    const QFileInfoList children = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &child : children) {
        const QString name = child.fileName();
        const QString relative = QDir(root).relativeFilePath(child.absoluteFilePath());
        // The index's name is skipped only at the top; a file of that name in a subfolder is
        // listed like any other.
        if (name.startsWith(u'.') || (depth == 0 && name == QLatin1String(kMediaIndexName)))
            continue;
        // Must come before isDir(), which follows links and would let the walk leave the media
        // folder.
        if (child.isSymLink())
            throw PackBuildError(
                QStringLiteral("%1 is a link: the media index lists only real files (put the "
                               "file itself there)")
                    .arg(child.filePath()));
        if (child.isDir()) {
            // With a limit of 3, a/b/x.mp4 is reached, but the folder a/b/c is refused (2 + 1 >=
            // 3), even when empty.
            if (depth + 1 >= kMaxMediaDepth)
                throw PackBuildError(QStringLiteral("%1 lies more than %2 folders deep")
                                         .arg(child.filePath())
                                         .arg(kMaxMediaDepth));
            collectMedia(root, child.absoluteFilePath(), depth + 1, files);
            continue;
        }
        if (!child.isFile())
            throw PackBuildError(QStringLiteral("%1 is neither a file nor a folder").arg(child.filePath()));
        if (const QString problem = mediaPathProblem(relative); !problem.isEmpty())
            throw PackBuildError(
                QStringLiteral("%1 cannot be in the media index: %2").arg(child.filePath(), problem));
        if (files.size() >= kMaxMediaFiles)
            throw PackBuildError(QStringLiteral("%1 holds more than %2 files").arg(root).arg(kMaxMediaFiles));
        QFile file(child.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly))
            throw PackBuildError(
                QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
        packfiles::Sha256 hash;
        qint64 size = 0;
        try {
            size = packfiles::hashFileBytes(file.handle(), file.fileName(), hash);
        } catch (const std::exception &e) {
            throw PackBuildError(QString::fromUtf8(e.what()));
        }
        // The size is the count from hashing, so it and the digest describe the same bytes.
        files.append({relative, size, hash.finish()});
    }
}

} // namespace

QList<MediaFile> buildMediaIndex(const QString &mediaDir)
{
    if (!QFileInfo(mediaDir).isDir())
        throw PackBuildError(QStringLiteral("The media folder %1 does not exist").arg(mediaDir));
    QList<MediaFile> files;
    collectMedia(mediaDir, mediaDir, 0, files);
    sortMediaFiles(files);
    try {
        checkDistinctMediaPaths(files);
    } catch (const MediaIndexError &e) {
        throw PackBuildError(QStringLiteral("%1: %2").arg(mediaDir, QString::fromUtf8(e.what())));
    }
    const QString indexPath = mediaDir + u'/' + QLatin1String(kMediaIndexName);
    const QByteArray bytes = mediaIndexDocument(files);
    QSaveFile file(indexPath);
    // Until commit() succeeds, the previous index stays in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw PackBuildError(QStringLiteral("Cannot write %1: %2").arg(indexPath, file.errorString()));
    return files;
}

void addMediaIndexToManifest(const QString &manifestPath, const QString &indexPath)
{
    QFile index(indexPath);
    if (!index.open(QIODevice::ReadOnly))
        throw PackBuildError(QStringLiteral("Cannot read %1: %2").arg(indexPath, index.errorString()));
    packfiles::Sha256 hash;
    qint64 size = 0;
    try {
        size = packfiles::hashFileBytes(index.handle(), indexPath, hash);
    } catch (const std::exception &e) {
        throw PackBuildError(QString::fromUtf8(e.what()));
    }
    QFile manifest(manifestPath);
    if (!manifest.open(QIODevice::ReadOnly))
        throw PackBuildError(QStringLiteral("Cannot read %1: %2").arg(manifestPath, manifest.errorString()));
    const QByteArray text = manifest.readAll();
    manifest.close();
    // The ordered type keeps the manifest's members in their order; plain json would sort them by
    // name.
    nlohmann::ordered_json document;
    try {
        document = nlohmann::ordered_json::parse(text.constData(), text.constData() + text.size());
    } catch (const nlohmann::json::exception &e) {
        throw PackBuildError(
            QStringLiteral("%1 is not JSON: %2").arg(manifestPath, QString::fromUtf8(e.what())));
    }
    // Replaces an earlier entry, so the step can be repeated after the index is rebuilt.
    document["media_index"] = {
        {"url", kMediaIndexUrl}, {"sha256", hash.finish().toStdString()}, {"size", size}};
    const QByteArray bytes = QByteArray::fromStdString(document.dump(2)) + '\n';
    QSaveFile out(manifestPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw PackBuildError(QStringLiteral("Cannot write %1: %2").arg(manifestPath, out.errorString()));
}

} // namespace brimble
