/*
 * Keeps one signed manifest's serial, digest and key as a line of JSON on disk. Reading checks the
 * form of each field and takes no lock, since a writer swaps in a finished file whole. Raising the
 * record takes a lock file first, then reads, compares and writes, so two processes cannot both
 * decide on the same old state. Errors from the file helpers are turned into SerialRecordError on
 * the way out.
 */
#include "SerialRecord.h"

#include "AssetPackException.h"
#include "PackFiles.h"
#include "base/RegularFile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brimble::serialrecord {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::milliseconds kLockPollInterval{10};

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isDigest(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// Holds the lock file beside the record until it goes out of scope.
class RecordLock {
public:
    // The lock is on a file of its own because each commit renames a new file over the record, and
    // a lock on the record would stay with the replaced one.
    explicit RecordLock(const QString &path)
    {
        const QString lockPath = path + QStringLiteral(".lock");
        _fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (_fd < 0)
            throw SerialRecordError(QStringLiteral("Cannot open %1: %2").arg(lockPath, systemReason(errno)));
        QElapsedTimer waited;
        waited.start();
        while (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved at once, because close() and building the message may change errno.
            const int error = errno;
            // A busy lock or an interrupting signal is retried until the limit, about 500 tries at
            // 10 ms within 5 s. The descriptor is closed by hand, as no destructor runs when a
            // constructor throws.
            if ((error != EWOULDBLOCK && error != EINTR) || waited.elapsed() >= kLockTimeLimit.count()) {
                ::close(_fd);
                throw SerialRecordError(
                    error == EWOULDBLOCK
                        ? QStringLiteral("Cannot write %1: another program has held %2 for more than %3 s")
                              .arg(path, lockPath)
                              .arg(kLockTimeLimit.count() / 1000)
                        : QStringLiteral("Cannot lock %1: %2").arg(lockPath, systemReason(error)));
            }
            std::this_thread::sleep_for(kLockPollInterval);
        }
    }
    // Closing the descriptor releases the lock; the lock file itself stays.
    ~RecordLock() { ::close(_fd); }
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;

private:
    int _fd = -1;
};

} // namespace

std::optional<SerialRecord> readFile(const QString &path)
{
    QByteArray bytes;
    try {
        bytes = readRegularFile(path, kMaxFileBytes, true);
    } catch (const RegularFileError &e) {
        // Only a missing file means "no record"; any other failure throws, so that it is not
        // mistaken for a first run.
        if (e.error() == ENOENT)
            return std::nullopt;
        throw SerialRecordError(QString::fromUtf8(e.what()));
    }
    SerialRecord record;
    try {
        const Json document = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        const Json &serial = document.at("serial");
        // 9223372036854775808 parses as unsigned and would turn negative as a qint64, so it is
        // refused. The message is empty because the catch below replaces it.
        if (!serial.is_number_integer() ||
            (serial.is_number_unsigned() &&
             serial.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())))
            throw SerialRecordError(QString());
        record.serial = serial.get<qint64>();
        record.sha256 = QString::fromStdString(document.at("sha256").get<std::string>());
        record.key = QByteArray::fromStdString(document.at("key").get<std::string>());
    } catch (const std::exception &) {
        throw SerialRecordError(
            QStringLiteral("%1 is damaged: it is not a record of a manifest's serial").arg(path));
    }
    // Until here the key is still base64 text; 32 raw bytes take 44 characters.
    const auto key = QByteArray::fromBase64Encoding(record.key, QByteArray::AbortOnBase64DecodingErrors);
    if (!key || key.decoded.size() != 32 || !isDigest(record.sha256))
        throw SerialRecordError(
            QStringLiteral("%1 is damaged: it is not a record of a manifest's serial").arg(path));
    record.key = key.decoded;
    return record;
}

void raise(const QString &path, const SerialRecord &record)
{
    try {
        packfiles::makeDirectories(QFileInfo(path).absolutePath());
    } catch (const PackFileError &e) {
        throw SerialRecordError(QString::fromUtf8(e.what()));
    }
    const RecordLock lock(path);
    std::optional<SerialRecord> current;
    try {
        current = readFile(path);
    } catch (const SerialRecordError &) {
        current.reset(); // a damaged record is replaced by a sound one
    }
    // With serial 7 stored, 5 and 7 under the same key change nothing and 8 is written; another
    // key is written whatever its serial.
    if (current && current->key == record.key && current->serial >= record.serial)
        return;
    const Json document = {{"serial", record.serial},
                           {"sha256", record.sha256.toStdString()},
                           {"key", record.key.toBase64().toStdString()}};
    const QByteArray bytes = QByteArray::fromStdString(document.dump()) + '\n';
    QSaveFile file(path);
    // A short write skips commit(), which leaves the previous record in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw SerialRecordError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    try {
        // The rename is a change to the folder, so that is flushed too. If this throws, the new
        // record is already in place.
        packfiles::flushDirectory(QFileInfo(path).absolutePath());
    } catch (const PackFileError &e) {
        throw SerialRecordError(QString::fromUtf8(e.what()));
    }
}

QString sha256Of(const QByteArray &bytes)
{
    packfiles::Sha256 hash;
    hash.add(bytes.constData(), bytes.size());
    return hash.finish();
}

} // namespace brimble::serialrecord
