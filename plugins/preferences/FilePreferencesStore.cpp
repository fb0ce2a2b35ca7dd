/*
 * Reads the whole file for every lookup and keeps no values in memory, so a change by another
 * process is seen at the next read. Changes all pass through update(), which locks, reads, applies
 * the change and writes. Plain reads take no lock, because write() swaps in a complete file and a
 * reader gets either the old or the new one. readFile() sorts what it finds into values, damage or
 * unreadable, and its callers decide from that whether to use the file, move it aside or leave it
 * alone.
 */
#include "FilePreferencesStore.h"

#include "base/AppConfig.h"
#include "base/Async.h"
#include "base/Logging.h"
#include "base/RegularFile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimble {

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Names tried for a damaged file kept aside before giving up: one a second is plenty.
constexpr int kMaxKeptNames = 100;

// Guards _lastWarning for all stores in the process. It is held only inside plain functions, never
// across a co_await.
std::mutex warningMutex;

} // namespace

FilePreferencesStore::FilePreferencesStore(QString filePath, std::chrono::milliseconds lockTimeLimit)
    : _path(std::move(filePath)), _lockTimeLimit(lockTimeLimit)
{
}

QString FilePreferencesStore::defaultPath()
{
    return appConfigDirectory() + QStringLiteral("/preferences.json");
}

FilePreferencesStore::Contents FilePreferencesStore::readFile() const
{
    // At most one of damage and unreadable gets set. With both empty and no values, the file is
    // missing or holds an empty object.
    Contents contents;
    QByteArray bytes;
    try {
        // Never blocks on a pipe put in its place, and never reads without bound.
        bytes = readRegularFile(_path, kMaxFileBytes);
    } catch (const RegularFileError &e) {
        // ENOTDIR means that a part of the path is not a folder. A read treats that as nothing
        // stored, while a write fails in lock(), where the folder cannot be created.
        if (e.error() == ENOENT || e.error() == ENOTDIR)
            return contents; // nothing stored yet
        // Counts as damage, not as unreadable, so the file is moved aside and writing can go on.
        if (e.error() == EFBIG) {
            contents.damage = QStringLiteral("it is larger than %1 MiB").arg(kMaxFileBytes / (1024 * 1024));
            return contents;
        }
        QString reason = QString::fromUtf8(e.what());
        // The warnings built from this reason name the path already, so it is cut from the front.
        const QString prefix = QStringLiteral("Cannot read %1: ").arg(_path);
        if (reason.startsWith(prefix))
            reason = reason.mid(prefix.size());
        contents.unreadable = reason;
        return contents;
    }
    // A file of nothing but white space counts as empty too, and empty is damage: only a missing
    // file means that nothing was stored yet.
    if (bytes.trimmed().isEmpty()) {
        contents.damage = QStringLiteral("it is empty");
        return contents;
    }
    // The reported offset is capped at the file's size, so the message never points past the last
    // byte.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        contents.damage = QStringLiteral("it is not JSON: %1 at byte %2")
                              .arg(error.errorString())
                              .arg(std::min<qsizetype>(error.offset, bytes.size()));
    else if (!document.isObject())
        contents.damage = document.isArray() ? QStringLiteral("it holds a JSON array, not an object")
                                             : QStringLiteral("it holds no JSON object");
    else
        contents.values = document.object();
    return contents;
}

void FilePreferencesStore::warnOnce(const QString &warning)
{
    // Each lookup reads the file anew, so without this check a lasting problem would be logged on
    // every one. Only the latest text is compared: two warnings that alternate are both logged
    // each time.
    const std::lock_guard<std::mutex> guard(warningMutex);
    if (warning == _lastWarning)
        return;
    _lastWarning = warning;
    qCWarning(lcPreferences).noquote() << warning;
}

QCoro::Task<QJsonObject> FilePreferencesStore::readValues()
{
    // This first read goes without the lock, so the usual case never waits for a writer.
    Contents contents = readFile();
    if (!contents.unreadable.isEmpty()) {
        warnOnce(QStringLiteral("The preferences file %1 cannot be read (%2): until it can, no preference is "
                                "found and none is stored")
                     .arg(_path, contents.unreadable));
        co_return QJsonObject();
    }
    if (contents.damage.isEmpty())
        co_return contents.values;
    try {
        // Under the lock, and read again: another writer may have replaced it meanwhile,
        // and its good file must not be taken for the damaged one.
        const std::shared_ptr<int> held = co_await lock();
        contents = readFile();
        // If another writer has put a good file in place, there is no damage now and its values
        // are returned below. A damaged or unreadable file leaves values empty.
        if (!contents.damage.isEmpty())
            keepAside(contents.damage);
    } catch (const PreferencesError &e) {
        warnOnce(QStringLiteral("The preferences file %1 cannot be used, and no preference is found: %2")
                     .arg(_path, QString::fromUtf8(e.what())));
        co_return QJsonObject();
    }
    co_return contents.values;
}

// flock() locks belong to the open file, and each call opens it anew, so two calls within one
// process exclude each other as well. Code that already holds the lock must not call this again:
// it would wait for itself until the time limit.
QCoro::Task<std::shared_ptr<int>> FilePreferencesStore::lock()
{
    const QString folder = QFileInfo(_path).absolutePath();
    if (!QDir().mkpath(folder))
        throw PreferencesError(QStringLiteral("its folder %1 cannot be created").arg(folder));
    // The lock needs a file of its own. Each write replaces the preferences file, so a lock on
    // that one would stay with the old file and not stop a writer that opens the new one.
    const QString lockPath = _path + QStringLiteral(".lock");
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which would otherwise hold
    // the lock on.
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw PreferencesError(
            QStringLiteral("its lock file %1 cannot be opened: %2").arg(lockPath, systemReason(errno)));
    // Closing the descriptor releases the lock, whatever happens below.
    std::shared_ptr<int> held(new int(fd), [](int *descriptor) {
        ::close(*descriptor);
        delete descriptor;
    });
    QElapsedTimer waited;
    waited.start();
    // Tries without blocking and sleeps between tries, so the event loop keeps running. A lock
    // held elsewhere and an interrupted call both lead to another try. The first try comes before
    // the time check, so a limit of zero still gets one.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw PreferencesError(
                QStringLiteral("its lock file %1 cannot be locked: %2").arg(lockPath, systemReason(errno)));
        if (waited.elapsed() >= _lockTimeLimit.count())
            throw PreferencesError(
                QStringLiteral(
                    "another program (the app or brimble-packs) has held its lock %1 for more than %2 s")
                    .arg(lockPath)
                    .arg(double(_lockTimeLimit.count()) / 1000.0));
        co_await delay(kLockPollInterval);
    }
    co_return held;
}

void FilePreferencesStore::keepAside(const QString &damage)
{
    const QString stem = _path + QLatin1String(kDamagedSuffix) +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString kept = stem;
    // Tries the bare name, then "-2" up to "-100", which makes 100 names; n = 101 gives up.
    // exists() follows links and is false for a dangling one, hence the second test: rename()
    // would replace whatever has the name.
    for (int n = 2; QFileInfo(kept).exists() || QFileInfo(kept).isSymLink(); ++n) {
        if (n > kMaxKeptNames)
            throw PreferencesError(
                QStringLiteral("it is damaged (%1), and there is no free name beside it to keep it as")
                    .arg(damage));
        kept = stem + u'-' + QString::number(n);
    }
    const QByteArray from = QFile::encodeName(_path);
    const QByteArray to = QFile::encodeName(kept);
    if (std::rename(from.constData(), to.constData()) != 0)
        throw PreferencesError(QStringLiteral("it is damaged (%1), and cannot be kept aside as %2: %3; it is "
                                              "left as it is, and nothing replaces it")
                                   .arg(damage, kept, systemReason(errno)));
    // It may hold the push token, as the file itself did.
    ::chmod(to.constData(), 0600);
    qCWarning(lcPreferences).noquote()
        << QStringLiteral("The preferences file %1 is damaged (%2); it is kept as %3, and the preferences "
                          "start again empty")
               .arg(_path, damage, kept);
    // Forgets the last warning, so that the same trouble is reported again if it returns after
    // this fresh start.
    const std::lock_guard<std::mutex> guard(warningMutex);
    _lastWarning.clear();
}

void FilePreferencesStore::write(const QJsonObject &values)
{
    // Call with the lock held. The data goes to a temporary file that takes the real name only in
    // commit(); on any earlier throw it is discarded and the old file stays.
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        throw PreferencesError(file.errorString());
    // Readable by its owner only (it holds the push token), whatever mode an older file had.
    if (::fchmod(file.handle(), 0600) != 0)
        throw PreferencesError(QStringLiteral("its mode cannot be set: %1").arg(systemReason(errno)));
    const QByteArray bytes = QJsonDocument(values).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw PreferencesError(file.errorString());
}

QCoro::Task<> FilePreferencesStore::update(std::function<void(QJsonObject &values)> change)
{
    try {
        // Held until the end of the try block, past write(). Released any sooner, another writer
        // could store a change between the read and the write, and it would be lost.
        const std::shared_ptr<int> held = co_await lock();
        Contents contents = readFile();
        // What cannot be read is never replaced: it may hold everything.
        if (!contents.unreadable.isEmpty())
            throw PreferencesError(
                QStringLiteral("it cannot be read (%1), so it is not replaced").arg(contents.unreadable));
        // If the file cannot be moved, this throws before write() is reached. Otherwise the change
        // is applied to an empty object.
        if (!contents.damage.isEmpty())
            keepAside(contents.damage);
        change(contents.values);
        write(contents.values);
    } catch (const PreferencesError &e) {
        // The inner messages start with "it" or "its" so that they read on after this prefix.
        throw PreferencesError(QStringLiteral("the preferences file %1 could not be written: %2")
                                   .arg(_path, QString::fromUtf8(e.what())));
    }
}

QCoro::Task<std::optional<QString>> FilePreferencesStore::getString(QString key)
{
    const QJsonObject values = co_await readValues();
    const QJsonValue value = values.value(key);
    // A value of another type is treated like a missing key.
    if (!value.isString())
        co_return std::nullopt;
    co_return value.toString();
}

QCoro::Task<std::optional<qint64>> FilePreferencesStore::getInt(QString key)
{
    const QJsonObject values = co_await readValues();
    const QJsonValue value = values.value(key);
    if (!value.isDouble())
        co_return std::nullopt;
    // JSON has one number type, and the variant tells whole numbers from fractions: 12 is
    // returned, 12.5 is not. It also keeps all 64 bits, where a double would turn 9007199254740993
    // into 9007199254740992.
    const QVariant number = value.toVariant();
    if (number.typeId() != QMetaType::LongLong && number.typeId() != QMetaType::Int)
        co_return std::nullopt;
    co_return number.toLongLong();
}

// The change refers to key and value by reference. Both live in this coroutine's frame, which
// lasts until the awaited update() is done.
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

QCoro::Task<> FilePreferencesStore::setValues(QMap<QString, PreferenceValue> values)
{
    // All entries go into a single update, so they are stored together or not at all.
    std::function<void(QJsonObject &)> change = [&](QJsonObject &stored) {
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (const QString *text = std::get_if<QString>(&it.value()))
                stored.insert(it.key(), *text);
            else
                stored.insert(it.key(), std::get<qint64>(it.value()));
        }
    };
    co_await update(std::move(change));
}

QCoro::Task<> FilePreferencesStore::remove(QString key)
{
    // A key that is not found ends the call with no lock and no write. update() reads again under
    // the lock, and removing a key that has vanished in between does nothing.
    const QJsonObject stored = co_await readValues();
    if (!stored.contains(key))
        co_return;
    std::function<void(QJsonObject &)> change = [&](QJsonObject &values) { values.remove(key); };
    co_await update(std::move(change));
}

} // namespace brimble
