/*
 * Declares the pack failure type, which keeps its text as a QString beside what(), and a
 * process-wide manager whose ensurePack fails for every pack id with a plain std::runtime_error.
 */
#pragma once
// Temporary stand-in until the pack system lands.
#include <QCoroTask>
#include <QString>
#include <functional>
#include <stdexcept>

namespace brimble {
class AssetPackException : public std::runtime_error {
public:
    explicit AssetPackException(QString m) : std::runtime_error(m.toStdString()), message(m) {}
    QString message;
};
class AssetPackManager {
public:
    using ProgressCallback = std::function<void(QString, double, QString)>;
    static AssetPackManager &instance()
    {
        static AssetPackManager manager;
        return manager;
    }
    QCoro::Task<QString> ensurePack(QString packId, ProgressCallback)
    {
        throw std::runtime_error(("pack system not built yet: " + packId).toStdString());
        // Never reached, but it makes this a coroutine, so the exception surfaces where the task
        // is awaited and not at the call.
        co_return QString();
    }
};
} // namespace brimble
