#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>

#include <optional>
#include <stdexcept>
#include <variant>

namespace brimble {

class PreferencesError : public std::runtime_error {
public:
    explicit PreferencesError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// One value of the store: a text or an integer.
using PreferenceValue = std::variant<QString, qint64>;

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
    // Values that belong together, in one write: either all of them are stored, or (when
    // the write fails) none, and the store holds what it held before.
    virtual QCoro::Task<> setValues(QMap<QString, PreferenceValue> values) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

} // namespace brimble
