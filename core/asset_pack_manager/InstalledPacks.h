#pragma once

#include "AssetPackManifest.h"
#include "PackIndex.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

namespace brimble {

class ManifestSource;
class PreferencesStore;

// What re-reading an installed tree found.
struct PackVerification {
    enum class State {
        NotInstalled, // no tree and no recorded version
        NoIndex,      // installed without an index of its recorded version
        Ok,
        Damaged
    };
    State state = State::NotInstalled;
    PackDamage damage;
};

// The installed packs: their trees in the content directory, their recorded versions in
// the preferences, and the index of the files each install put on disk (outside the
// content directory, where pages cannot reach it).
class InstalledPacks {
public:
    static constexpr char kVersionKeyPrefix[] = "asset_pack_version_";

    // supportDirectory: the folder that holds "brimble_content" and "brimble_index".
    InstalledPacks(PreferencesStore &preferences, const QString &supportDirectory);

    // Files below the content directory that a pack's tree must hold, besides its entry
    // file, to count as installed (by pack id). The app's screens name what they need.
    void setRequiredFiles(QHash<QString, QStringList> requiredFiles)
    {
        _requiredFiles = std::move(requiredFiles);
    }

    QString contentDirectoryPath() const { return _contentDirectory; }
    // The content directory, created with its parents if missing.
    QCoro::Task<QString> contentDirectory();
    QString indexDirectory() const { return _indexDirectory; }
    QString indexPath(const QString &packId) const;

    // The recorded version of a pack.
    QCoro::Task<std::optional<qint64>> installedVersion(QString packId);
    // Records a pack's version: from then on it counts as installed in that version.
    QCoro::Task<> recordVersion(QString packId, qint64 version);
    // Whether the pack is installed in the record's version with a complete tree.
    QCoro::Task<bool> isCurrent(QString packId, AssetPack pack);
    // The recorded version of a pack whose installed tree is complete, whatever version
    // the record names.
    QCoro::Task<std::optional<qint64>> completeVersion(QString packId, AssetPack pack);

    // The ids of the packs on disk: the folders of the content directory and the packs
    // with an index, sorted.
    QStringList ids() const;
    // The recorded index of a pack, std::nullopt when there is none or it cannot be read.
    QCoro::Task<std::optional<PackIndex>> readIndex(QString packId);
    // Writes a pack's index (its folder is created when missing).
    QCoro::Task<> writeIndex(PackIndex index);
    // Re-reads an installed tree and compares it with its index.
    QCoro::Task<PackVerification> verify(QString packId);
    // Removes a pack's recorded version, its index and its tree; the caller holds the
    // content folder's lock.
    QCoro::Task<> remove(QString packId);
    // The installed packs that depend on the pack, by their indexes (or the manifest for
    // packs installed without one).
    QCoro::Task<QStringList> dependents(QString packId, ManifestSource &manifests);
    // The space a pack's tree takes on disk, in bytes (0 when it is not there).
    QCoro::Task<qint64> sizeOnDisk(QString packId);

private:
    // The recorded version, when the pack's entry file and required files exist.
    QCoro::Task<std::optional<qint64>> _completeTreeVersion(QString packId, QString entry);

    PreferencesStore &_preferences;
    const QString _contentDirectory;
    const QString _indexDirectory;
    QHash<QString, QStringList> _requiredFiles;
};

} // namespace brimble
