#pragma once

#include "platform/PreferencesStore.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace brimble {

// Preferences in one JSON file (by default preferences.json in the app's XDG
// configuration folder), readable by its owner only: it holds the device's push token.
// Every write replaces the file atomically and is flushed to disk before it completes; a
// write that cannot be stored throws and leaves the previous file as it was. Writers in
// other processes (the app, brimble-packs) take turns through a lock file beside it, so
// that no one's change is lost.
//
// A damaged file (cut short, not JSON, not a JSON object, empty) is said so on
// brimble.preferences and renamed aside ("preferences.json.damaged-20260504-093012"),
// where no later write replaces it; the preferences then start empty. A file that cannot
// be read at all (its permissions, say) is left as it is: reads find no values, and
// writes fail rather than replace it.
class FilePreferencesStore final : public PreferencesStore {
public:
    // Another writer holds the lock only for one small write; past this, give up.
    static constexpr std::chrono::milliseconds kLockTimeLimit{5'000};
    static constexpr std::chrono::milliseconds kLockPollInterval{10};
    // Far above anything stored here (the manifest is the largest value): a larger file
    // is not one this store wrote, and is kept aside like a damaged one.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
    // Appended to the file's name, with the local time, when a damaged file is kept aside.
    static constexpr char kDamagedSuffix[] = ".damaged-";

    explicit FilePreferencesStore(QString filePath = defaultPath(),
                                  std::chrono::milliseconds lockTimeLimit = kLockTimeLimit);
    static QString defaultPath();

    QCoro::Task<std::optional<QString>> getString(QString key) override;
    QCoro::Task<std::optional<qint64>> getInt(QString key) override;
    QCoro::Task<> setString(QString key, QString value) override;
    QCoro::Task<> setInt(QString key, qint64 value) override;
    QCoro::Task<> setValues(QMap<QString, PreferenceValue> values) override;
    QCoro::Task<> remove(QString key) override;

    const QString &filePath() const { return _path; }

private:
    // What the file holds now. `damage` says why a file that is there cannot be used as
    // preferences; `unreadable` why it could not be read at all.
    struct Contents {
        QJsonObject values;
        QString damage;
        QString unreadable;
    };
    Contents readFile() const;
    // The values for a read; a damaged file is kept aside first. Never throws.
    QCoro::Task<QJsonObject> readValues();
    // Waits (asynchronously, within the lock time limit) for the lock file beside the
    // preferences; the lock is held until the result is destroyed.
    QCoro::Task<std::shared_ptr<int>> lock();
    // With the lock held: renames the damaged file aside and says so. Throws
    // PreferencesError when it cannot be moved, so that nothing replaces it.
    void keepAside(const QString &damage);
    void write(const QJsonObject &values);
    // Reads, changes and writes the values while holding the lock.
    QCoro::Task<> update(std::function<void(QJsonObject &values)> change);
    // A warning of brimble.preferences, once for as long as it stays the same.
    void warnOnce(const QString &warning);

    QString _path;
    std::chrono::milliseconds _lockTimeLimit;
    QString _lastWarning;
};

} // namespace brimble
