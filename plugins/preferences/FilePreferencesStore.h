#pragma once

#include "platform/PreferencesStore.h"

#include <QJsonObject>
#include <QString>

namespace brimble {

// Preferences in one JSON file (by default preferences.json in the app's XDG
// configuration folder). Every write replaces the file atomically and is flushed
// to disk before it completes; a write that cannot be stored throws and leaves the
// previous file as it was.
class FilePreferencesStore final : public PreferencesStore {
public:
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

    QString _path;
};

} // namespace brimble
