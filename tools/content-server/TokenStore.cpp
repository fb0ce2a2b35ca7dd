/*
 * Keeps the registered tokens in memory in step with their file, and limits how often a client may
 * act. Both classes take their own mutex in each public method. The token store reads its file on
 * first use and holds a list in order of registration plus an index from token to list position; a
 * new registration goes into both, the oldest are trimmed, and the whole file is written again.
 * The rate limiter keeps its allowances in memory only.
 */
#include "TokenStore.h"
#include "StateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace brimble::content_server {

namespace {

// A registration line is a few hundred bytes; anything far longer is not one.
constexpr qint64 maxLineBytes = 64 * 1024;

} // namespace

TokenStore::TokenStore(QString path, qint64 maxFileBytes, Log log)
    : _path(std::move(path)), _maxFileBytes(maxFileBytes), _log(std::move(log))
{
}

void TokenStore::load()
{
    const std::lock_guard lock(_mutex);
    loadLocked();
}

// The registration counts only once it is on disk: memory changes first, and a failed save puts
// the old list, index and byte count back.
QString TokenStore::record(const QString &token, const QByteArray &jsonLine)
{
    const std::lock_guard lock(_mutex);
    loadLocked();
    // Kept as it was when the new file cannot be written.
    const std::list<Entry> before = _entries;
    const qint64 bytesBefore = _bytes;
    insertLocked(token, jsonLine);
    const qsizetype dropped = trimLocked();
    const QString error = saveLocked();
    if (!error.isEmpty()) {
        _entries = before;
        // The index holds positions in the list, and those it had don't outlive the list's
        // replacement, so it is built anew from the restored entries.
        _byToken.clear();
        for (auto entry = _entries.begin(); entry != _entries.end(); ++entry)
            _byToken.insert(entry->token, entry);
        _bytes = bytesBefore;
        return error;
    }
    // Logged only after the save, since a failed one brings the dropped registrations back.
    if (dropped > 0)
        _log("tokens file " + _path.toUtf8() + ": the " + QByteArray::number(dropped) +
             " oldest registrations made room (the file is kept under " +
             QByteArray::number(_maxFileBytes / 1024) + " KiB)");
    return {};
}

bool TokenStore::contains(const QString &token)
{
    const std::lock_guard lock(_mutex);
    loadLocked();
    return _byToken.contains(token);
}

// Expects the caller to hold _mutex, as the other methods ending in Locked do; the mutex is not
// recursive, so none of them may lock it again.
void TokenStore::loadLocked()
{
    if (_loaded)
        return;
    _loaded = true;
    QFile file(_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        _log("tokens file " + _path.toUtf8() + " cannot be read: " + file.errorString().toUtf8());
        return;
    }
    qsizetype lines = 0;
    qsizetype unreadable = 0;
    // One buffer for every line (a QByteArray per readLine would be sized for the
    // longest line each time).
    QByteArray buffer(maxLineBytes + 2, Qt::Uninitialized);
    bool failed = false;
    const auto readLine = [&] {
        // readLine keeps one byte of the buffer for a closing zero, so a piece has at most 65537
        // bytes: a line of 65536 and its line end.
        const qint64 count = file.readLine(buffer.data(), buffer.size());
        failed = failed || count <= 0;
        return QByteArray(buffer.constData(), qMax<qint64>(count, 0));
    };
    while (!failed && !file.atEnd()) {
        QByteArray line = readLine();
        // The file's last line counts as whole even without a line end.
        bool whole = line.endsWith('\n') || file.atEnd();
        while (!failed && !line.endsWith('\n') && !file.atEnd()) {
            // Too long to be a registration: skip to its end.
            whole = false;
            line = readLine();
        }
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        ++lines;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // Broken JSON, a value that is not an object and a missing or non-text member all come out
        // as an empty token.
        const QString token = object.value(QStringLiteral("fcm_token")).toString();
        if (!whole || token.isEmpty()) {
            ++unreadable;
            continue;
        }
        // Lines go in by file order, so a token's later line replaces its earlier one. Trimming
        // after each line keeps memory near the size limit however long the file is.
        insertLocked(token, line);
        trimLocked();
    }
    if (failed)
        _log("tokens file " + _path.toUtf8() +
             " could not be read to its end: " + file.errorString().toUtf8());
    // Equal counts mean that every line was kept and the file can stay as it is. Five lines with
    // one unreadable and two of the same token keep 3, so the file is rewritten.
    const qsizetype kept = qsizetype(_entries.size());
    if (kept == lines)
        return;
    _log("tokens file " + _path.toUtf8() + ": " + QByteArray::number(lines) + " lines hold " +
         QByteArray::number(kept) + " registrations to keep (" + QByteArray::number(unreadable) +
         " unreadable lines left out, older registrations of the same token and past the size limit "
         "dropped)");
    const QString error = saveLocked();
    if (!error.isEmpty())
        _log("tokens file " + _path.toUtf8() + " cannot be rewritten: " + error.toUtf8());
}

void TokenStore::insertLocked(const QString &token, QByteArray line)
{
    const auto found = _byToken.find(token);
    if (found != _byToken.end()) {
        // The 1 stands for the line end, which the entry doesn't store but the file has. The size
        // is read before the entry is erased.
        _bytes -= found.value()->line.size() + 1;
        _entries.erase(found.value());
        _byToken.erase(found);
    }
    _bytes += line.size() + 1;
    // Also for a known token the entry goes to the back, which makes it the newest and the last to
    // be trimmed.
    _entries.push_back({token, std::move(line)});
    _byToken.insert(token, std::prev(_entries.end()));
}

qsizetype TokenStore::trimLocked()
{
    qsizetype dropped = 0;
    // The newest registration always stays, even alone past the limit.
    while (_bytes > _maxFileBytes && _entries.size() > 1) {
        // With a limit of 1000 and three lines of 399 bytes, _bytes is 3 × 400 = 1200; dropping
        // the front one leaves 800, which fits. The index entry goes first, as its key is read
        // from the list's front.
        _bytes -= _entries.front().line.size() + 1;
        _byToken.remove(_entries.front().token);
        _entries.pop_front();
        ++dropped;
    }
    return dropped;
}

QString TokenStore::saveLocked()
{
    QByteArray bytes;
    bytes.reserve(_bytes);
    for (const Entry &entry : _entries)
        bytes += entry.line + '\n';

    return replacePrivateFile(_path, bytes);
}

RateLimiter::RateLimiter(int burst, std::chrono::milliseconds interval) : _burst(burst), _interval(interval)
{
}

// An allowance is refilled only when its client asks, from the time passed since its last call, so
// no timer is needed.
std::chrono::milliseconds RateLimiter::take(const QByteArray &client)
{
    const std::lock_guard lock(_mutex);
    const Clock::time_point now = Clock::now();
    const auto refilled = [&](const Allowance &allowance) {
        const double intervals =
            std::chrono::duration<double>(now - allowance.at) / std::chrono::duration<double>(_interval);
        return std::min(_burst, allowance.left + intervals);
    };
    // Room is made only when a new client would exceed the limit. If no full allowance can be
    // forgotten, the client unseen for longest gives up its record.
    if (!_clients.contains(client) && _clients.size() >= maxClientsTracked) {
        // Clients with their whole allowance back need no record.
        _clients.removeIf([&](const auto &entry) { return refilled(entry.value()) >= _burst; });
        if (_clients.size() >= maxClientsTracked) {
            const auto oldest =
                std::min_element(_clients.begin(), _clients.end(),
                                 [](const Allowance &a, const Allowance &b) { return a.at < b.at; });
            _clients.erase(oldest);
        }
    }
    const auto found = _clients.find(client);
    Allowance allowance = found == _clients.end() ? Allowance{_burst, now} : found.value();
    allowance.left = refilled(allowance);
    // The time moves along with the refill, fractions included, or the same interval would be
    // credited twice.
    allowance.at = now;
    if (allowance.left < 1) {
        _clients.insert(client, allowance);
        // With 0.25 left and an interval of 1000 ms, the wait is 0.75 × 1000 = 750 ms. Rounding up
        // keeps a client from being told to return too early. A refused call costs nothing.
        return std::chrono::ceil<std::chrono::milliseconds>(
            (1 - allowance.left) * std::chrono::duration<double, std::milli>(_interval));
    }
    allowance.left -= 1;
    _clients.insert(client, allowance);
    return std::chrono::milliseconds(0);
}

} // namespace brimble::content_server
