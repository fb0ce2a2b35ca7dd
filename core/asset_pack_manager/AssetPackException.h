#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace brimble {

// The pack system's own failure: `message` is the text the screens show unchanged.
// `adultCause` says in plain English what went wrong, for adults (the pack command
// line, the log): "HTTP 404 at URL", "connection refused at HOST:PORT", ...; empty when
// the message says it already ("Unknown asset pack: ...").
class AssetPackException : public std::runtime_error {
public:
    explicit AssetPackException(QString message, QString adultCause = {})
        : std::runtime_error(message.toStdString()), message(std::move(message)),
          adultCause(std::move(adultCause))
    {
    }
    QString message;
    QString adultCause;
};

// A failure of the pack system in one English line for adults: an AssetPackException's
// cause (or its message when it carries none), any other failure's own text.
QString describeForAdults(std::exception_ptr failure);

// A file or folder of the content directory that cannot be created, written, moved,
// flushed or deleted.
class PackFileError : public std::runtime_error {
public:
    explicit PackFileError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// A pack archive that cannot be read or holds an entry that cannot be unpacked.
class PackArchiveError : public std::runtime_error {
public:
    explicit PackArchiveError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// A manifest value the installer refuses to use: an address that is neither https nor
// on this machine, or a pack id that cannot name a folder of the content directory.
class PackRefusedError : public std::runtime_error {
public:
    explicit PackRefusedError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

} // namespace brimble
