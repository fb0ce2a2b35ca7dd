#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace brimble {

// The newest signed manifest this machine has accepted: its serial, the digest of its
// exact bytes and the key that signed it. It is kept in the pack index folder, apart from
// the preferences that hold the stored copy, so that a damaged or lost preferences file
// cannot let an older signed manifest in again.
struct SerialRecord {
    qint64 serial = 0;
    QString sha256; // of the manifest's bytes: 64 lower-case hexadecimal digits
    QByteArray key; // the raw public key that signed it
};

// A record that cannot be read, is damaged, or cannot be written; the message names the
// file and the cause.
class SerialRecordError : public std::runtime_error {
public:
    explicit SerialRecordError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

namespace serialrecord {

inline constexpr char kFileName[] = "manifest.serial";
// The record is one short line; anything larger is not one.
inline constexpr qint64 kMaxFileBytes = 4096;
// Writers of other processes hold the lock beside the record only for one small write.
inline constexpr std::chrono::milliseconds kLockTimeLimit{5'000};

// std::nullopt when there is no record. Throws SerialRecordError. Blocking.
std::optional<SerialRecord> readFile(const QString &path);
// Raises the record to `record`, unless it already names the same key at a serial as high
// or higher; atomic and durable, and in turn with other processes (a lock file beside
// it). Throws SerialRecordError. Blocking.
void raise(const QString &path, const SerialRecord &record);
// The digest a record keeps of a manifest's bytes.
QString sha256Of(const QByteArray &bytes);

} // namespace serialrecord

} // namespace brimble
