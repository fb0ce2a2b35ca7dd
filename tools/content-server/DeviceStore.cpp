/*
 * Keeps the latest report of each token in two maps under one mutex, _records by token and _byAge
 * by report number, and mirrors them in a file of JSON lines. load() replays that file and counts
 * its bytes, so it has to run before the first change. report() and remove() alter the maps first
 * and then hand their lines to writeLocked(), which appends them or has compactLocked() write the
 * file anew from the maps. The methods named ...Locked expect _mutex to be held.
 */
#include "DeviceStore.h"

#include <QFile>
#include <QJsonDocument>

#include <algorithm>

namespace brimble::content_server {

namespace {

// A record is at most a few tens of KiB (256 packs); anything far longer is not one.
constexpr qint64 maxLineBytes = 256 * 1024;
// Dead bytes allowed before a rewrite, unless the live ones are more: with 100 KiB live the file
// may carry 256 KiB of dead lines, with 1 MiB live it may carry 1 MiB.
constexpr qint64 compactionFloorBytes = 256 * 1024;

const QString tokenMember = QStringLiteral("token");
const QString removedMember = QStringLiteral("removed_token");

// Compact output has no line breaks, which keeps a record on one line.
QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

DeviceStore::DeviceStore(QString path, qint64 maxBytes, Log log)
    : _path(std::move(path)), _maxBytes(maxBytes), _log(std::move(log))
{
}

void DeviceStore::load(const IsRegistered &isRegistered)
{
    const std::lock_guard lock(_mutex);
    if (_path.isEmpty())
        return;
    QFile file(_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        _readFailed = true;
        _log("devices file " + _path.toUtf8() + " cannot be read: " + file.errorString().toUtf8() +
             "; device reports are kept in memory only until it can be read at a start");
        return;
    }
    qsizetype unreadable = 0;
    bool endsWithLine = true;
    while (!file.atEnd()) {
        QByteArray line = file.readLine(maxLineBytes + 2);
        _fileBytes += line.size();
        // A last line without its line end still counts if it parses, but endsWithLine then forces
        // a rewrite below, since the next append would run on from it.
        bool whole = line.endsWith('\n') || file.atEnd();
        endsWithLine = line.endsWith('\n');
        while (!line.endsWith('\n') && !file.atEnd()) {
            // Too long to be one of ours: skip to its end.
            whole = false;
            line = file.readLine(maxLineBytes + 2);
            _fileBytes += line.size();
            endsWithLine = line.endsWith('\n');
        }
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString token = object.value(tokenMember).toString();
        const QString removed = object.value(removedMember).toString();
        // Lines are replayed in file order, so a token's later line replaces or ends its earlier
        // one.
        if (whole && !token.isEmpty())
            addLocked(token, line);
        else if (whole && !removed.isEmpty())
            removeLocked(removed);
        else
            ++unreadable;
    }
    if (file.error() != QFileDevice::NoError) {
        // From here on writeLocked() leaves the file alone; a rewrite from the maps would lose the
        // lines that were not read.
        _readFailed = true;
        _log("devices file " + _path.toUtf8() +
             " could not be read to its end: " + file.errorString().toUtf8() +
             "; device reports are kept in memory only until it can be read at a start");
        return;
    }
    file.close();
    // Collected first, because removeLocked() erases from the map being walked.
    QStringList gone;
    for (auto it = _records.cbegin(); it != _records.cend(); ++it) {
        if (isRegistered && !isRegistered(it.key()))
            gone << it.key();
    }
    for (const QString &token : std::as_const(gone))
        removeLocked(token);
    if (unreadable > 0 || !gone.isEmpty())
        _log("devices file " + _path.toUtf8() + ": " + QByteArray::number(_records.size()) + " records (" +
             QByteArray::number(unreadable) + " unreadable lines left out, " +
             QByteArray::number(gone.size()) + " of tokens no longer registered dropped)");
    if (unreadable == 0 && gone.isEmpty() && endsWithLine &&
        _fileBytes - _liveBytes <= std::max(_liveBytes, compactionFloorBytes))
        return;
    // The rewrite also rids the file of the records just dropped, for which no removal lines were
    // written.
    if (const QString error = compactLocked(); !error.isEmpty()) {
        _mustCompact = true;
        _log("devices file " + _path.toUtf8() + " cannot be rewritten: " + error.toUtf8());
    }
}

QString DeviceStore::report(const QJsonObject &record)
{
    const std::lock_guard lock(_mutex);
    const QString token = record.value(tokenMember).toString();
    if (token.isEmpty())
        return QStringLiteral("the record has no token");
    // Copied before addLocked() replaces the entry, so that a failed write can put it back.
    const auto earlier = _records.constFind(token);
    const std::optional<Record> before =
        earlier == _records.cend() ? std::nullopt : std::optional<Record>(earlier.value());
    QByteArray line = compactJson(record);
    addLocked(token, line);
    // Past the bound, the records seen longest ago make room (never this one).
    QByteArray lines;
    QList<std::pair<QString, Record>> madeRoom;
    // The new record has the highest number, so it is reached last; the size check keeps it even
    // if it exceeds the bound by itself.
    while (_liveBytes > _maxBytes && _byAge.size() > 1) {
        const QString oldest = _byAge.begin()->second;
        madeRoom.append({oldest, _records.value(oldest)});
        removeLocked(oldest);
        lines += compactJson(QJsonObject{{removedMember, oldest}}) + '\n';
    }
    lines += line + '\n';
    if (const QString error = writeLocked(lines); !error.isEmpty()) {
        // Undoes the change in memory. The old numbers return with their records, so the order by
        // age is as before; the number used up merely leaves a gap.
        removeLocked(token);
        if (before) {
            _records.insert(token, *before);
            _byAge.emplace(before->number, token);
            _liveBytes += before->line.size() + 1;
        }
        for (const auto &[oldToken, oldRecord] : std::as_const(madeRoom)) {
            _records.insert(oldToken, oldRecord);
            _byAge.emplace(oldRecord.number, oldToken);
            _liveBytes += oldRecord.line.size() + 1;
        }
        return error;
    }
    return {};
}

// Unknown and repeated tokens are skipped. A failed write is only logged and the records stay
// forgotten; load() puts whatever the file still holds to isRegistered again.
void DeviceStore::remove(const QStringList &tokens)
{
    const std::lock_guard lock(_mutex);
    QByteArray lines;
    for (const QString &token : tokens) {
        if (!_records.contains(token))
            continue;
        removeLocked(token);
        lines += compactJson(QJsonObject{{removedMember, token}}) + '\n';
    }
    if (lines.isEmpty())
        return;
    if (const QString error = writeLocked(lines); !error.isEmpty())
        _log("devices file " + _path.toUtf8() +
             ": could not note records that went with their tokens: " + error.toUtf8());
}

QList<QJsonObject> DeviceStore::records()
{
    const std::lock_guard lock(_mutex);
    QList<QJsonObject> all;
    all.reserve(_records.size());
    // Goes by report number, so the record seen longest ago comes first.
    for (const auto &[number, token] : _byAge)
        all.append(QJsonDocument::fromJson(_records.value(token).line).object());
    return all;
}

// A renewed record gets a new number and so becomes the youngest. The extra byte counted is the
// line end.
void DeviceStore::addLocked(const QString &token, QByteArray line)
{
    removeLocked(token);
    const quint64 number = _nextNumber++;
    _liveBytes += line.size() + 1;
    _records.insert(token, Record{number, std::move(line)});
    _byAge.emplace(number, token);
}

void DeviceStore::removeLocked(const QString &token)
{
    const auto found = _records.find(token);
    if (found == _records.end())
        return;
    _liveBytes -= found->line.size() + 1;
    // Needs the number in the record, so _records is erased from last.
    _byAge.erase(found->number);
    _records.erase(found);
}

QString DeviceStore::writeLocked(const QByteArray &lines)
{
    if (_path.isEmpty() || _readFailed)
        return {};
    // _liveBytes already includes the change: with 100 KiB live, 350 KiB in the file and 10 KiB to
    // add, 260 KiB would be dead, past the 256 KiB floor. The rewrite takes its content from the
    // maps, so `lines` need not be appended as well.
    if (_mustCompact || _fileBytes + lines.size() - _liveBytes > std::max(_liveBytes, compactionFloorBytes))
        return compactLocked();
    const QString error = _file.append(_path, lines);
    if (error.isEmpty())
        _fileBytes += lines.size();
    else
        _mustCompact = !_file.intact();
    return error;
}

QString DeviceStore::compactLocked()
{
    const QString error = replacePrivateFile(_path, [this](const StateChunkSink &sink) {
        // Written by age because load() numbers records in file order, which carries their order
        // over a restart.
        for (const auto &[number, token] : _byAge) {
            if (!sink(_records.value(token).line) || !sink("\n"))
                return false;
        }
        return true;
    });
    if (!error.isEmpty())
        return error;
    _file.close();
    // Reached only once the file is replaced: no dead bytes remain. After a failure the counts and
    // _mustCompact stay as they were.
    _fileBytes = _liveBytes;
    _mustCompact = false;
    return {};
}

} // namespace brimble::content_server
