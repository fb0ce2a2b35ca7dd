#pragma once

#include "platform/PreferencesStore.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <functional>

namespace brimble {

// Preferences in one JSON file (by default preferences.json in the app's XDG
// configuration folder). Every write replaces the file atomically and is flushed
// to disk before it completes; a write that cannot be stored throws and leaves the
// previous file as it was. Writers in other processes (the app, brimble-packs) take
// turns through a lock file beside it, so that no one's change is lost.
class FilePreferencesStore final : public PreferencesStore {
public:
    // Another writer holds the lock only for one small write; past this, give up.
    static constexpr std::chrono::milliseconds kLockTimeLimit{5'000};
    static constexpr std::chrono::milliseconds kLockPollInterval{10};

    explicit FilePreferencesStore(QString filePath = defaultPath());
    static QString defaultPath();

    QCoro::Task<std::optional<QString>> getString(QString key) override;
    QCoro::Task<std::optional<qint64>> getInt(QString key) override;
    QCoro::Task<> setString(QString key, QString value) override;
    QCoro::Task<> setInt(QString key, qint64 value) override;
    QCoro::Task<> remove(QString key) override;

    const QString &filePath() const { return _path; }

private:
    QJsonObject read() const;
    void write(const QJsonObject &values);
    // Reads, changes and writes the values while holding the lock.
    QCoro::Task<> update(std::function<void(QJsonObject &values)> change);

    QString _path;
};

} // namespace brimble
