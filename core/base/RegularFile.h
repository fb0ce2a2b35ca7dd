#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace brimble {

// A file that could not be opened or read as a regular file: missing, unreadable, or
// something else in its place (a FIFO, a device, a folder, a link where none may be).
class RegularFileError : public std::runtime_error {
public:
    RegularFileError(const QString &message, int error)
        : std::runtime_error(message.toStdString()), _error(error)
    {
    }
    // The system's error number; ENOENT when nothing is there.
    int error() const { return _error; }

private:
    int _error;
};

// Opens a file for reading only when it is a regular file, and returns its descriptor
// (the caller closes it). The open itself never blocks on what is in the file's place:
// a FIFO is opened without waiting for a writer and then refused, as are devices,
// sockets and folders. `noFollow`: a link in the last name is refused too.
// Throws RegularFileError.
int openRegularFile(const QString &path, bool noFollow = false);

// The whole content of a regular file of at most maxBytes bytes. Throws
// RegularFileError, also when the file is larger.
QByteArray readRegularFile(const QString &path, qint64 maxBytes, bool noFollow = false);

} // namespace brimble
