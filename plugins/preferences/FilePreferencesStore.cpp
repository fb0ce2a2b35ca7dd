#include "FilePreferencesStore.h"

#include "core/AppConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>

namespace brimble {

FilePreferencesStore::FilePreferencesStore(QString filePath) : _path(std::move(filePath)) {}

QString FilePreferencesStore::defaultPath()
{
    return appConfigDirectory() + QStringLiteral("/preferences.json");
}

QJsonObject FilePreferencesStore::read() const
{
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A damaged file reads as empty: every value is then simply absent.
    return QJsonDocument::fromJson(file.readAll()).object();
}

void FilePreferencesStore::write(const QJsonObject &values)
{
    const QString folder = QFileInfo(_path).absolutePath();
    if (!QDir().mkpath(folder))
        throw PreferencesError(QStringLiteral("Cannot create the preferences folder %1").arg(folder));
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        throw PreferencesError(QStringLiteral("Cannot write %1: %2").arg(_path, file.errorString()));
    const QByteArray bytes = QJsonDocument(values).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw PreferencesError(QStringLiteral("Cannot write %1: %2").arg(_path, file.errorString()));
}

QCoro::Task<std::optional<QString>> FilePreferencesStore::getString(QString key)
{
    const QJsonValue value = read().value(key);
    if (!value.isString())
        co_return std::nullopt;
    co_return value.toString();
}

QCoro::Task<std::optional<qint64>> FilePreferencesStore::getInt(QString key)
{
    const QJsonValue value = read().value(key);
    if (!value.isDouble())
        co_return std::nullopt;
    const QVariant number = value.toVariant();
    if (number.typeId() != QMetaType::LongLong && number.typeId() != QMetaType::Int)
        co_return std::nullopt;
    co_return number.toLongLong();
}

QCoro::Task<> FilePreferencesStore::setString(QString key, QString value)
{
    QJsonObject values = read();
    values.insert(key, value);
    write(values);
    co_return;
}

QCoro::Task<> FilePreferencesStore::setInt(QString key, qint64 value)
{
    QJsonObject values = read();
    values.insert(key, value);
    write(values);
    co_return;
}

QCoro::Task<> FilePreferencesStore::remove(QString key)
{
    QJsonObject values = read();
    if (!values.contains(key))
        co_return;
    values.remove(key);
    write(values);
}

} // namespace brimble
