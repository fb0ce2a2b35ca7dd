#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace brimble {

class PreferencesError : public std::runtime_error {
public:
    explicit PreferencesError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The small key-value store of texts and integers that outlives a run.
// A write completes only once the value is safely stored; a failed write throws.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    // Absent when the key is missing or holds a value of the other kind.
    virtual QCoro::Task<std::optional<QString>> getString(QString key) = 0;
    virtual QCoro::Task<std::optional<qint64>> getInt(QString key) = 0;
    virtual QCoro::Task<> setString(QString key, QString value) = 0;
    virtual QCoro::Task<> setInt(QString key, qint64 value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

} // namespace brimble
