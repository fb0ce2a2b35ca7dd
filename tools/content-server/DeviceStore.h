#pragma once

#include "StateFile.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>

namespace brimble::content_server {

// What each registered machine last said of itself (its device report), one record per
// push token, in a file readable by its owner only that grows by one JSON line per
// change, as the tokens file does: a record (its member "token" names the token) makes
// or renews the token's record, and {"removed_token": TOKEN} ends one whose token is no
// longer registered. A line cut short by a crash is not JSON and is left out when read.
// Once the replaced and removed lines outweigh the current ones (and pass a small
// floor), the file is compacted: written anew with one line per record, the one seen
// longest ago first.
//
// Limits: a record needs a registered token, so there are never more records than
// registrations; past maxBytes of record lines, the records seen longest ago make room.
class DeviceStore {
public:
    using Log = std::function<void(const QByteArray &line)>;
    using IsRegistered = std::function<bool(const QString &token)>;

    DeviceStore(QString path, qint64 maxBytes, Log log);

    // Reads the file once; records of tokens that are not registered (any more) go.
    void load(const IsRegistered &isRegistered);
    // Stores the token's record (its member "token" names it). Returns an empty text,
    // or what went wrong; then nothing has changed.
    QString report(const QJsonObject &record);
    // Forgets the records of these tokens (their registrations ended).
    void remove(const QStringList &tokens);
    // Every record, in no order.
    QList<QJsonObject> records();

private:
    struct Record {
        quint64 number = 0; // its place in the order of reports
        QByteArray line;    // without its line end
    };

    void addLocked(const QString &token, QByteArray line);
    void removeLocked(const QString &token);
    // Writes `lines` at the end of the file, or the file anew when it holds too many
    // dead lines.
    QString writeLocked(const QByteArray &lines);
    QString compactLocked();

    const QString _path;
    const qint64 _maxBytes;
    const Log _log;
    std::mutex _mutex;
    QHash<QString, Record> _records;
    std::map<quint64, QString> _byAge; // report number to token: seen longest ago first
    quint64 _nextNumber = 1;
    qint64 _liveBytes = 0; // of the records' lines, line ends included
    qint64 _fileBytes = 0;
    bool _mustCompact = false;
    bool _readFailed = false; // the file could not be read whole: it is left as it is
    AppendedStateFile _file;
};

} // namespace brimble::content_server
