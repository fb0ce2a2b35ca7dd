#pragma once

#include <QString>

#include <stdexcept>

namespace brimble {

// The pack system's own failure: `message` is the text the screens show unchanged.
class AssetPackException : public std::runtime_error {
public:
    explicit AssetPackException(QString message)
        : std::runtime_error(message.toStdString()), message(std::move(message))
    {
    }
    QString message;
};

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
