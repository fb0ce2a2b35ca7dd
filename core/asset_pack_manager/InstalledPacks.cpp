/*
 * Keeps three things per pack in step: a version number in the preferences, a JSON index in one
 * folder and a file tree in another. The version number decides: without it the completeness
 * checks answer "not installed", whatever files exist, and removal therefore starts with it. Tree
 * scans, index reading and writing and the final deletion go through runInBackground, in closures
 * that own copies or shared pointers and hold no reference to the object or the coroutine's
 * locals. Results come back through those shared pointers after the co_await.
 */
#include "InstalledPacks.h"

#include "AssetPackException.h"
#include "ManifestSource.h"
#include "PackChecks.h"
#include "PackFiles.h"
#include "base/Background.h"
#include "platform/PreferencesStore.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <memory>

namespace brimble {

using namespace packcheck;

namespace {

// Pack "animals" is recorded under "asset_pack_version_animals".
QString versionKey(const QString &packId)
{
    return QString::fromLatin1(InstalledPacks::kVersionKeyPrefix) + packId;
}

} // namespace

// Only computes the two paths, absolute and cleaned, and creates nothing. The folders appear when
// contentDirectory or writeIndex first needs them.
InstalledPacks::InstalledPacks(PreferencesStore &preferences, const QString &supportDirectory)
    : _preferences(preferences),
      _contentDirectory(
          QDir::cleanPath(QDir(supportDirectory).absoluteFilePath(QStringLiteral("brimble_content")))),
      _indexDirectory(
          QDir::cleanPath(QDir(supportDirectory).absoluteFilePath(QStringLiteral("brimble_index"))))
{
}

QCoro::Task<QString> InstalledPacks::contentDirectory()
{
    packfiles::makeDirectories(_contentDirectory);
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return, which would
    // empty the member.
    co_return QString(_contentDirectory);
}

// Puts the id into the path as it stands and checks nothing; readIndex and remove test the id
// before they touch the file.
QString InstalledPacks::indexPath(const QString &packId) const
{
    return _indexDirectory + u'/' + packId + QStringLiteral(".json");
}

QCoro::Task<std::optional<qint64>> InstalledPacks::installedVersion(QString packId)
{
    co_return co_await _preferences.getInt(versionKey(packId));
}

QCoro::Task<> InstalledPacks::recordVersion(QString packId, qint64 version)
{
    co_await _preferences.setInt(versionKey(packId), version);
}

// Looks only at whether files exist, so a file with altered contents still counts as complete;
// comparing contents is the costlier job of verify.
QCoro::Task<std::optional<qint64>> InstalledPacks::_completeTreeVersion(QString packId, QString entry)
{
    // The id and the entry become parts of paths below, so both are tested before any path is
    // built from them.
    if (!isUsablePackId(packId) || !entryLiesInPack(packId, entry))
        co_return std::nullopt;
    const std::optional<qint64> installed = co_await _preferences.getInt(versionKey(packId));
    if (!installed)
        co_return std::nullopt;
    const QString content = co_await contentDirectory();
    if (!QFileInfo(content + u'/' + entry).isFile())
        co_return std::nullopt;
    // A pack without required files yields an empty list here, and its entry file alone decides.
    for (const QString &required : _requiredFiles.value(packId)) {
        if (!QFileInfo(content + u'/' + required).isFile())
            co_return std::nullopt;
    }
    co_return installed;
}

// Uses only the entry of the record. With version 3 recorded and a manifest naming 4, this gives 3
// while isCurrent gives false.
QCoro::Task<std::optional<qint64>> InstalledPacks::completeVersion(QString packId, AssetPack pack)
{
    co_return co_await _completeTreeVersion(packId, pack.entry);
}

QCoro::Task<bool> InstalledPacks::isCurrent(QString packId, AssetPack pack)
{
    const std::optional<qint64> complete = co_await _completeTreeVersion(packId, pack.entry);
    // Equality, not "at least": a recorded 5 is not current for a manifest that names 4, so going
    // back a version also counts as a change.
    co_return complete &&*complete == pack.version;
}

QStringList InstalledPacks::ids() const
{
    // Links to folders are left out, so only real folders count as packs.
    QStringList ids = QDir(_contentDirectory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : QDir(_indexDirectory).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        // Drops the five characters of ".json": "animals.json" gives "animals". A pack with both a
        // folder and an index is listed once.
        const QString id = name.chopped(5);
        if (!ids.contains(id))
            ids.append(id);
    }
    // Drops folders and index files whose names could not be pack ids, so callers can use the ids
    // in paths.
    ids.removeIf([](const QString &id) { return !isUsablePackId(id); });
    ids.sort();
    return ids;
}

QCoro::Task<std::optional<PackIndex>> InstalledPacks::readIndex(QString packId)
{
    const QString path = indexPath(packId);
    if (!isUsablePackId(packId) || !packfiles::exists(path))
        co_return std::nullopt;
    // Stays empty when the reading below fails, so an unreadable index and an absent one look the
    // same to the caller.
    auto index = std::make_shared<std::optional<PackIndex>>();
    std::function<void()> work = [index, path] {
        try {
            *index = packindex::readFile(path);
        } catch (const PackIndexError &) {
            // Unreadable: as if there were none, so that a reinstall writes a good one.
        } catch (const PackFileError &) {
        }
    };
    co_await runInBackground(std::move(work), kSmallFileTimeLimit);
    co_return std::optional<PackIndex>(*index);
}

QCoro::Task<> InstalledPacks::writeIndex(PackIndex index)
{
    packfiles::makeDirectories(_indexDirectory);
    auto shared = std::make_shared<PackIndex>(std::move(index));
    // Taken from the shared copy because index has already been moved from.
    const QString path = indexPath(shared->packId);
    std::function<void()> work = [shared, path] { packindex::writeFile(path, *shared); };
    co_await runInBackground(std::move(work), kSmallFileTimeLimit);
}

QCoro::Task<PackVerification> InstalledPacks::verify(QString packId)
{
    requireUsablePackId(packId);
    PackVerification result;
    const std::optional<qint64> installed = co_await _preferences.getInt(versionKey(packId));
    // The default state, NotInstalled, needs both to be absent. A tree without a recorded version
    // goes on and ends as NoIndex.
    if (!installed && !packfiles::exists(_contentDirectory + u'/' + packId))
        co_return result;
    const std::optional<PackIndex> index = co_await readIndex(packId);
    // An index of another version would report every changed file as damage. With version 4
    // recorded and an index of version 3, the answer is NoIndex and the tree is not scanned.
    if (!installed || !index || index->version != *installed || index->packId != packId) {
        result.state = PackVerification::State::NoIndex;
        co_return result;
    }
    auto found = std::make_shared<std::vector<PackFileRecord>>();
    const QString content = _contentDirectory;
    std::function<void()> work = [found, content, packId] { *found = packindex::scanTree(content, packId); };
    co_await runInBackground(std::move(work), kTreeTimeLimit);
    result.damage = packindex::compare(index->files, *found);
    result.state = result.damage.isEmpty() ? PackVerification::State::Ok : PackVerification::State::Damaged;
    co_return result;
}

QCoro::Task<> InstalledPacks::remove(QString packId)
{
    requireUsablePackId(packId);
    // The recorded version goes first: from then on the pack is not current, whatever
    // happens to the rest.
    co_await _preferences.remove(versionKey(packId));
    // If the removal stops after this, the tree is left without version or index, and verify
    // reports NoIndex.
    packfiles::removeFile(indexPath(packId));
    const QString target = _contentDirectory + u'/' + packId;
    if (!packfiles::exists(target))
        co_return;
    // Out of the content directory in one step, then deleted where an interrupted removal
    // is cleaned up like any other leftover.
    const QString downloads = _contentDirectory + QLatin1String(kDownloadsFolder);
    const QString removed = downloads + u'/' + packId + QStringLiteral("-removed");
    packfiles::makeDirectories(downloads);
    // The target name is the same for each removal of this pack, so a leftover tree must go first:
    // a rename does not replace a folder that has files in it.
    packfiles::removeTree(removed);
    packfiles::renamePath(target, removed);
    // Makes the rename durable before the slow deletion starts.
    packfiles::flushDirectory(_contentDirectory);
    std::function<void()> work = [removed] { packfiles::removeTree(removed); };
    co_await runInBackground(std::move(work), kTreeTimeLimit);
}

// Finds direct dependents only: if A needs B and B needs C, asking for C gives B, and gives A only
// when A lists C itself.
QCoro::Task<QStringList> InstalledPacks::dependents(QString packId, ManifestSource &manifests)
{
    QStringList dependents;
    std::optional<AssetPackManifest> manifest;
    bool manifestTried = false;
    for (const QString &id : ids()) {
        if (id == packId)
            continue;
        QStringList dependencies;
        if (const std::optional<PackIndex> index = co_await readIndex(id)) {
            dependencies = index->dependencies;
        } else {
            if (!manifestTried) {
                // Set before the load, so a failed load is not repeated for each further pack
                // without an index.
                manifestTried = true;
                try {
                    manifest = co_await manifests.load();
                } catch (const AssetPackException &) {
                    // Without a manifest only the indexes tell.
                }
            }
            if (manifest && manifest->find(id))
                dependencies = manifest->find(id)->dependencies;
        }
        if (dependencies.contains(packId))
            dependents.append(id);
    }
    co_return dependents;
}

QCoro::Task<qint64> InstalledPacks::sizeOnDisk(QString packId)
{
    // An unusable id has no tree of its own, so it takes no space and no path is built from it.
    if (!isUsablePackId(packId))
        co_return 0;
    auto size = std::make_shared<qint64>(0);
    const QString tree = _contentDirectory + u'/' + packId;
    std::function<void()> work = [size, tree] { *size = packfiles::diskUsage(tree); };
    co_await runInBackground(std::move(work), kTreeTimeLimit);
    co_return qint64(*size);
}

} // namespace brimble
