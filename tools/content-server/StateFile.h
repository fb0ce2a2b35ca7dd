#pragma once

#include <QByteArray>
#include <QString>

namespace brimble::content_server {

// Replaces the server's state file at `path` (registered tokens, kept notices) with
// `bytes` as a whole: written to a temporary file beside it, flushed, renamed over it,
// and the folder flushed. The folder, when missing, and the file are readable by their
// owner only (mkstemp's mode), since both name real devices. Returns what went wrong, or
// an empty string.
QString replacePrivateFile(const QString &path, const QByteArray &bytes);

} // namespace brimble::content_server
