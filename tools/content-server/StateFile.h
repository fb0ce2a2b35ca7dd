#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>

namespace brimble::content_server {

// Takes one piece of a state file's new contents; false when it cannot be written.
using StateChunkSink = std::function<bool(QByteArrayView chunk)>;

// Replaces the server's state file at `path` (registered tokens, kept notices) with
// `bytes` as a whole: written to a temporary file beside it (named as
// isLeftoverTemporaryName tells), flushed, renamed over it, and the folder flushed. The
// folder, when missing, and the file are readable by their owner only (mkstemp's mode),
// since both name real devices. Returns what went wrong, or an empty string; on failure
// the temporary file is gone and the state file is as it was.
QString replacePrivateFile(const QString &path, const QByteArray &bytes);
// The same, with the contents handed piece by piece to the sink by `produce` (false:
// give up), so that a large file is never held in memory whole.
QString replacePrivateFile(const QString &path,
                           const std::function<bool(const StateChunkSink &sink)> &produce);

// Whether `name`, a file in the folder of the state file `stateName`, is a temporary
// file that a replacement of it left behind (the server was killed during one):
// "STATE.tmp-XXXXXX", or "STATE.XXXXXX" as older versions named them (six letters and
// digits; six lower-case letters, such as "backup", are taken for a name someone chose).
bool isLeftoverTemporaryName(QByteArrayView stateName, QByteArrayView name);

// Removes the temporary files that replacements of `path` left behind: regular files of
// this user in its folder named as isLeftoverTemporaryName tells. Call it before the
// server writes the file. Returns how many were removed; what cannot be removed is
// added to `errors`.
int removeLeftoverTemporaryFiles(const QString &path, QStringList *errors = nullptr);

// A state file that grows by whole records appended at its end, readable by its owner
// only. Not thread-safe: its owner serializes the calls.
class AppendedStateFile {
public:
    AppendedStateFile() = default;
    ~AppendedStateFile();
    AppendedStateFile(const AppendedStateFile &) = delete;
    AppendedStateFile &operator=(const AppendedStateFile &) = delete;

    // Appends `bytes` with one write and flushes them to the disk, creating the file
    // (and its folder) when missing. On failure the file is cut back to its end before
    // the call, as far as that can be done (see intact()), and what went wrong is
    // returned.
    QString append(const QString &path, QByteArrayView bytes);
    // False after a failed append that may have left part of its bytes in the file.
    bool intact() const { return _intact; }
    // Forgets the open file (the next append opens `path` anew): after the file was
    // replaced.
    void close();

private:
    QString open(const QString &path);

    int _fd = -1;
    bool _intact = true;
};

} // namespace brimble::content_server
