#include "TokenStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace brimble::content_server {

namespace {

// A registration line is a few hundred bytes (about 12 KiB at most); anything far
// longer is not one.
constexpr qint64 maxLineBytes = 64 * 1024;
// Replaced and removed lines up to this much (or as much as the current ones) stay in
// the file before it is compacted: enough that compaction is rare on a small server.
constexpr qint64 compactionFloorBytes = 256 * 1024;

const QString tokenMember = QStringLiteral("fcm_token");
const QString clientMember = QStringLiteral("client_address");
const QString removedMember = QStringLiteral("removed_token");
const QString classMember = QStringLiteral("class");

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

TokenStore::TokenStore(QString path, qint64 maxBytes, int maxPerClient, Log log)
    : _path(std::move(path)), _maxBytes(maxBytes), _maxPerClient(std::max(1, maxPerClient)),
      _log(std::move(log))
{
}

void TokenStore::load()
{
    const std::lock_guard lock(_mutex);
    loadLocked();
}

QString TokenStore::record(QJsonObject registration, const QByteArray &client, QStringList *madeRoomFor)
{
    const std::lock_guard lock(_mutex);
    loadLocked();
    if (!_readError.isEmpty())
        return QStringLiteral("the file could not be read at start (%1); it is left as it is")
            .arg(_readError);
    const QString token = registration.value(tokenMember).toString();
    if (token.isEmpty())
        return QStringLiteral("the registration has no token");
    if (!client.isEmpty())
        registration.insert(clientMember, QString::fromLatin1(client));

    Undo undo;
    if (const auto earlier = _byToken.constFind(token); earlier != _byToken.constEnd()) {
        const quint64 number = earlier.value();
        undo.removed.emplace_back(number, removeLocked(number));
    }
    undo.added =
        addLocked({token, client, compactJson(registration), registration.value(classMember).toString()});
    const qsizetype replaced = qsizetype(undo.removed.size());
    const qsizetype madeRoom = enforceLimitsLocked(undo.added, &undo);

    // The lines of the registrations that made room go first, so that the file read in
    // order never holds more than the limits allow.
    QByteArray lines;
    for (auto removed = undo.removed.begin() + replaced; removed != undo.removed.end(); ++removed)
        lines += compactJson(QJsonObject{{removedMember, removed->second.token}}) + '\n';
    lines += _entries.at(undo.added).line + '\n';

    QString error;
    const bool compact = _mustCompact || _fileBytes + lines.size() - _liveBytes > allowedDeadBytes();
    if (compact) {
        error = compactLocked();
    } else {
        error = _file.append(_path, lines);
        if (error.isEmpty())
            _fileBytes += lines.size();
        else
            _mustCompact = !_file.intact();
    }
    if (!error.isEmpty()) {
        undoLocked(undo);
        return error;
    }
    if (madeRoomFor) {
        for (auto removed = undo.removed.begin() + replaced; removed != undo.removed.end(); ++removed)
            madeRoomFor->append(removed->second.token);
    }
    if (madeRoom > 0)
        _log("tokens file " + _path.toUtf8() + ": " + QByteArray::number(madeRoom) +
             " registrations made room (at most " + QByteArray::number(_maxPerClient) +
             " per address, and past " + QByteArray::number(_maxBytes / 1024) +
             " KiB the oldest of the address holding the most)");
    return {};
}

bool TokenStore::contains(const QString &token)
{
    const std::lock_guard lock(_mutex);
    loadLocked();
    return _byToken.contains(token);
}

std::optional<QString> TokenStore::classOf(const QString &token)
{
    const std::lock_guard lock(_mutex);
    loadLocked();
    const auto found = _byToken.constFind(token);
    if (found == _byToken.cend())
        return std::nullopt;
    return _entries.at(found.value()).group;
}

qsizetype TokenStore::countIn(const QString &group)
{
    const std::lock_guard lock(_mutex);
    loadLocked();
    return group.isEmpty() ? qsizetype(_entries.size()) : _perClass.value(group);
}

void TokenStore::loadLocked()
{
    if (_loaded)
        return;
    _loaded = true;
    QFile file(_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        _readError = file.errorString();
        _log("tokens file " + _path.toUtf8() + " cannot be read: " + _readError.toUtf8() +
             "; registrations are refused (so that nothing in it is lost) until it can be read at a start");
        return;
    }
    qsizetype lines = 0;
    qsizetype unreadable = 0;
    qsizetype madeRoom = 0;
    bool endsWithLine = true;
    // One buffer for every line (a QByteArray per readLine would be sized for the
    // longest line each time).
    QByteArray buffer(maxLineBytes + 2, Qt::Uninitialized);
    bool failed = false;
    const auto readLine = [&] {
        const qint64 count = file.readLine(buffer.data(), buffer.size());
        failed = failed || count <= 0;
        _fileBytes += std::max<qint64>(count, 0);
        return QByteArray(buffer.constData(), std::max<qint64>(count, 0));
    };
    while (!failed && !file.atEnd()) {
        QByteArray line = readLine();
        bool whole = true;
        while (!failed && !line.endsWith('\n') && !file.atEnd()) {
            // Too long to be one of ours: skip to its end.
            whole = false;
            line = readLine();
        }
        endsWithLine = line.endsWith('\n');
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        ++lines;
        // A line cut short (the server stopped in the middle of writing it) is not a JSON
        // object: JSON objects end with their last byte.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString token = object.value(tokenMember).toString();
        const QString removed = object.value(removedMember).toString();
        if (whole && !token.isEmpty()) {
            if (const auto earlier = _byToken.constFind(token); earlier != _byToken.constEnd())
                removeLocked(earlier.value());
            const quint64 added = addLocked({token, object.value(clientMember).toString().toLatin1(), line,
                                             object.value(classMember).toString()});
            madeRoom += enforceLimitsLocked(added, nullptr);
        } else if (whole && !removed.isEmpty()) {
            if (const auto earlier = _byToken.constFind(removed); earlier != _byToken.constEnd())
                removeLocked(earlier.value());
        } else {
            ++unreadable;
        }
    }
    if (failed) {
        // What could not be read must not be lost to a compaction.
        _readError = file.errorString();
        _log("tokens file " + _path.toUtf8() + " could not be read to its end: " + _readError.toUtf8() +
             "; registrations are refused (so that nothing in it is lost) until it can be read at a start");
        return;
    }
    file.close();
    if (unreadable > 0 || madeRoom > 0)
        _log("tokens file " + _path.toUtf8() + ": " + QByteArray::number(lines) + " lines hold " +
             QByteArray::number(qsizetype(_entries.size())) + " registrations (" +
             QByteArray::number(unreadable) + " unreadable lines left out, " + QByteArray::number(madeRoom) +
             " registrations past the limits dropped)");
    // Compacted now when what is read differs from what the lines say (or would be
    // added to a line cut short), or when the file is mostly replaced lines.
    if (unreadable == 0 && madeRoom == 0 && endsWithLine && _fileBytes - _liveBytes <= allowedDeadBytes())
        return;
    const QString error = compactLocked();
    if (!error.isEmpty()) {
        _mustCompact = true; // a new line must not run into one cut short
        _log("tokens file " + _path.toUtf8() + " cannot be rewritten: " + error.toUtf8());
    }
}

quint64 TokenStore::addLocked(Entry entry)
{
    const quint64 number = _nextNumber++;
    insertLocked(number, std::move(entry));
    return number;
}

void TokenStore::insertLocked(quint64 number, Entry entry)
{
    const qint64 bytes = entry.line.size() + 1;
    Share &share = _shares[entry.client];
    if (!share.entries.empty())
        _sharesBySize.erase({share.bytes, entry.client});
    share.bytes += bytes;
    share.entries.insert(number);
    _sharesBySize.insert({share.bytes, entry.client});
    _liveBytes += bytes;
    _byToken.insert(entry.token, number);
    if (!entry.group.isEmpty())
        ++_perClass[entry.group];
    _entries.emplace(number, std::move(entry));
}

TokenStore::Entry TokenStore::removeLocked(quint64 number)
{
    const auto found = _entries.find(number);
    Entry entry = std::move(found->second);
    _entries.erase(found);
    const qint64 bytes = entry.line.size() + 1;
    _liveBytes -= bytes;
    _byToken.remove(entry.token);
    if (!entry.group.isEmpty()) {
        const auto members = _perClass.find(entry.group);
        if (--*members <= 0)
            _perClass.erase(members);
    }
    const auto share = _shares.find(entry.client);
    _sharesBySize.erase({share->bytes, entry.client});
    share->bytes -= bytes;
    share->entries.erase(number);
    if (share->entries.empty())
        _shares.erase(share);
    else
        _sharesBySize.insert({share->bytes, entry.client});
    return entry;
}

qsizetype TokenStore::enforceLimitsLocked(quint64 newest, Undo *undo)
{
    qsizetype madeRoom = 0;
    const auto makeRoom = [&](quint64 number) {
        Entry entry = removeLocked(number);
        if (undo)
            undo->removed.emplace_back(number, std::move(entry));
        ++madeRoom;
    };
    // A client's own oldest registrations make room for its next ones. (Registrations
    // from files without addresses are one client's, with no limit of their own.)
    const QByteArray client = _entries.at(newest).client;
    while (!client.isEmpty()) {
        const auto share = _shares.constFind(client);
        if (share == _shares.constEnd() || qsizetype(share->entries.size()) <= _maxPerClient)
            break;
        makeRoom(*share->entries.begin());
    }
    // Past the size limit, the client holding the most bytes gives up its oldest.
    while (_liveBytes > _maxBytes && _entries.size() > 1) {
        for (auto largest = _sharesBySize.rbegin(); largest != _sharesBySize.rend(); ++largest) {
            const quint64 oldest = *_shares.constFind(largest->second)->entries.begin();
            if (oldest != newest) {
                makeRoom(oldest);
                break;
            }
        }
    }
    return madeRoom;
}

void TokenStore::undoLocked(Undo &undo)
{
    removeLocked(undo.added);
    _nextNumber = undo.added; // numbers stay in registration order
    for (auto &[number, entry] : undo.removed)
        insertLocked(number, std::move(entry));
}

qint64 TokenStore::allowedDeadBytes() const
{
    return std::max(_liveBytes, std::min(compactionFloorBytes, _maxBytes));
}

QString TokenStore::compactLocked()
{
    const QString error = replacePrivateFile(_path, [this](const StateChunkSink &sink) {
        for (const auto &[number, entry] : _entries) {
            if (!sink(entry.line) || !sink("\n"))
                return false;
        }
        return true;
    });
    if (!error.isEmpty())
        return error;
    // Appends go to the new file from now on.
    _file.close();
    _fileBytes = _liveBytes;
    _mustCompact = false;
    return {};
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
