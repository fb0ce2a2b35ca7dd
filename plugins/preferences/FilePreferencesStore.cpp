/*
 * Stores string and integer values by key in one JSON file and keeps no copy in memory, so each
 * get parses the file afresh. Changes go through update, which takes an flock on a neighbouring
 * ".lock" file, reads the current values, applies the caller's function and replaces the file.
 * Getters take no lock, because a replacement appears whole or not at all. Failures to store are
 * thrown as PreferencesError out of the awaited call.
 */
#include "FilePreferencesStore.h"

#include "base/AppConfig.h"
#include "base/Async.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    // A short write counts as a failure too. Without commit, QSaveFile drops its temporary file
    // when destroyed.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw PreferencesError(QStringLiteral("Cannot write %1: %2").arg(_path, file.errorString()));
}

QCoro::Task<> FilePreferencesStore::update(std::function<void(QJsonObject &values)> change)
{
    // The lock file sits in this folder, so the folder must exist before write gets to create it.
    const QString folder = QFileInfo(_path).absolutePath();
    if (!QDir().mkpath(folder))
        throw PreferencesError(QStringLiteral("Cannot create the preferences folder %1").arg(folder));
    const QString lockPath = _path + QStringLiteral(".lock");
    // The lock needs a file that stays put: write replaces the preferences file, and a lock on the
    // replaced one would exclude nobody. Each call opens its own descriptor, so two updates within
    // one process also exclude each other. O_CLOEXEC keeps a started program from inheriting the
    // descriptor and with it the lock.
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw PreferencesError(
            QStringLiteral("Cannot open %1: %2").arg(lockPath, QString::fromLocal8Bit(std::strerror(errno))));
    // Closing the descriptor releases the lock, whatever happens below.
    const std::unique_ptr<int, void (*)(int *)> closer(new int(fd), [](int *held) {
        ::close(*held);
        delete held;
    });
    QElapsedTimer waited;
    waited.start();
    // LOCK_NB with an awaited delay lets the thread go on while another writer holds the lock. At
    // 10 ms a round, the 5000 ms limit allows about 500 tries.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw PreferencesError(QStringLiteral("Cannot lock %1: %2")
                                       .arg(lockPath, QString::fromLocal8Bit(std::strerror(errno))));
        if (waited.elapsed() >= kLockTimeLimit.count())
            throw PreferencesError(
                QStringLiteral("Cannot write %1: another program keeps it locked").arg(_path));
        co_await delay(kLockPollInterval);
    }
    // Read only once the lock is held, so that changes stored during the wait are kept.
    QJsonObject values = read();
    change(values);
    write(values);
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
    // Tells whole numbers from fractions: 7 is returned, 2.5 counts as absent.
    const QVariant number = value.toVariant();
    if (number.typeId() != QMetaType::LongLong && number.typeId() != QMetaType::Int)
        co_return std::nullopt;
    co_return number.toLongLong();
}

QCoro::Task<> FilePreferencesStore::setString(QString key, QString value)
{
    // A named function object: GCC 12 mishandles a lambda converted in the awaited call.
    std::function<void(QJsonObject &)> change = [&](QJsonObject &values) { values.insert(key, value); };
    co_await update(std::move(change));
}

QCoro::Task<> FilePreferencesStore::setInt(QString key, qint64 value)
{
    // A named function object: GCC 12 mishandles a lambda converted in the awaited call.
    std::function<void(QJsonObject &)> change = [&](QJsonObject &values) { values.insert(key, value); };
    co_await update(std::move(change));
}

QCoro::Task<> FilePreferencesStore::remove(QString key)
{
    // An absent key needs neither the lock nor a rewrite.
    if (!read().contains(key))
        co_return;
    // Capturing by reference is sound because this coroutine's frame holds key until update
    // finishes.
    std::function<void(QJsonObject &)> change = [&](QJsonObject &values) { values.remove(key); };
    co_await update(std::move(change));
}

} // namespace brimble
