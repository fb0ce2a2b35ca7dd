#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <list>
#include <mutex>

namespace brimble::content_server {

using Clock = std::chrono::steady_clock;

// The registered push tokens: one JSON line per token in a file readable by its owner
// only, the latest registration of each token last. A registration replaces the
// token's earlier line and the file is rewritten whole (a new file renamed over the
// old), so it never holds a half-written line. Past maxFileBytes the registrations that
// are oldest make room. A file left by an older version (a line per registration) is
// brought into this form when it is first read.
class TokenStore {
public:
    using Log = std::function<void(const QByteArray &line)>;

    TokenStore(QString path, qint64 maxFileBytes, Log log);

    // Reads the file once (the first call does); what it cannot use is logged.
    void load();
    // Stores a registration under its token (the member "fcm_token"). Returns an empty
    // text, or what went wrong.
    QString record(const QString &token, const QByteArray &jsonLine);
    // Whether the token is registered.
    bool contains(const QString &token);

private:
    struct Entry {
        QString token;
        QByteArray line; // without its line end
    };

    void loadLocked();
    void insertLocked(const QString &token, QByteArray line);
    // Drops the oldest registrations until the file fits; returns how many.
    qsizetype trimLocked();
    QString saveLocked();

    const QString _path;
    const qint64 _maxFileBytes;
    const Log _log;
    std::mutex _mutex;
    bool _loaded = false;
    std::list<Entry> _entries; // oldest registration first
    QHash<QString, std::list<Entry>::iterator> _byToken;
    qint64 _bytes = 0; // of the file as it would be written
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
