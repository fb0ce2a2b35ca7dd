#pragma once

#include "StateFile.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace brimble::content_server {

using Clock = std::chrono::steady_clock;

// The registered push tokens, in a file readable by its owner only that grows by one
// JSON line per change, in order: a registration (its form fields, "received_at" and
// "client_address", the key its client's limits count under) makes or renews its
// token's registration, and {"removed_token": TOKEN} ends one that had to make room. So
// a registration appends a line or two and syncs them, and the latest line of a token
// tells whether and how it is registered; a line cut short by a crash is not JSON and is
// left out when the file is read. Once the replaced and removed lines outweigh the
// current ones (and pass a small floor), the file is compacted: written anew with one
// line per registered token, the oldest first, and renamed over the old one.
//
// Limits: a client keeps at most maxPerClient registrations, its oldest making room for
// its next one; past maxBytes of registration lines, the oldest registration of the
// client that holds the most bytes makes room, so that a client's flood pushes out its
// own registrations before anyone else's. Files of older versions (one line per
// registration or per token, without client addresses) read the same: their
// registrations count as one client's.
class TokenStore {
public:
    using Log = std::function<void(const QByteArray &line)>;

    TokenStore(QString path, qint64 maxBytes, int maxPerClient, Log log);

    // Reads the file once (the first call does); what it cannot use is logged.
    void load();
    // Stores a registration (its member "fcm_token" names the token, "class" its class)
    // of the client `client`. Returns an empty text, or what went wrong; then nothing has
    // changed. The tokens whose registrations made room for it go to `madeRoom`.
    QString record(QJsonObject registration, const QByteArray &client, QStringList *madeRoom = nullptr);
    // Whether the token is registered.
    bool contains(const QString &token);
    // The class that the token's registration names (empty: none); nothing when the
    // token is not registered.
    std::optional<QString> classOf(const QString &token);
    // The registered tokens in the class, or all of them for an empty one.
    qsizetype countIn(const QString &group);

private:
    struct Entry {
        QString token;
        QByteArray client;
        QByteArray line; // without its line end
        QString group;   // its "class"
    };
    // The registrations one client holds.
    struct Share {
        qint64 bytes = 0;
        std::set<quint64> entries; // their numbers, oldest first
    };
    // What a change took out, so that it can be put back when it cannot be written.
    struct Undo {
        quint64 added = 0;
        std::vector<std::pair<quint64, Entry>> removed;
    };

    void loadLocked();
    quint64 addLocked(Entry entry);
    void insertLocked(quint64 number, Entry entry);
    Entry removeLocked(quint64 number);
    // Makes room past the limits, never taking the registration `newest`; what it took
    // goes to `undo` when given. Returns how many registrations made room.
    qsizetype enforceLimitsLocked(quint64 newest, Undo *undo);
    void undoLocked(Undo &undo);
    // The bytes of replaced and removed lines that the file may hold before compaction.
    qint64 allowedDeadBytes() const;
    QString compactLocked();

    const QString _path;
    const qint64 _maxBytes;
    const int _maxPerClient;
    const Log _log;
    std::mutex _mutex;
    bool _loaded = false;
    std::map<quint64, Entry> _entries; // by registration number: oldest first
    quint64 _nextNumber = 1;
    QHash<QString, quint64> _byToken;
    QHash<QByteArray, Share> _shares;
    QHash<QString, qsizetype> _perClass;                   // registered tokens of each class named
    std::set<std::pair<qint64, QByteArray>> _sharesBySize; // (bytes, client)
    qint64 _liveBytes = 0;                                 // of the registrations' lines, line ends included
    qint64 _fileBytes = 0;                                 // of the file
    bool _mustCompact = false;                             // the file cannot take another line as it is
    QString _readError; // why the file, there at start, could not be read whole
    AppendedStateFile _file;
};

// Allows each client a burst of actions, then one more per interval.
class RateLimiter {
public:
    RateLimiter(int burst, std::chrono::milliseconds interval);

    // Takes one action of the client's allowance: zero when it may go ahead, else how
    // long until it may.
    std::chrono::milliseconds take(const QByteArray &client);

private:
    struct Allowance {
        double left = 0;
        Clock::time_point at;
    };
    static constexpr qsizetype maxClientsTracked = 4096;

    const double _burst;
    const std::chrono::milliseconds _interval;
    std::mutex _mutex;
    QHash<QByteArray, Allowance> _clients;
};

} // namespace brimble::content_server
