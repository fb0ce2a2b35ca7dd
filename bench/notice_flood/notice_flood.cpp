// Notice-flood benchmark: how long the GUI thread's event loop stops while the notice
// stream brings a flood of id-only events, against the same loop with the stream open
// and quiet.
//
// The real messaging client (plugins/messaging) and the real preferences file
// (plugins/preferences, in a temporary folder, holding about what a real account's file
// holds) run on this program's GUI thread; a flood server on a thread of its own
// (loopback, one stream) sends BENCH_RATE id-only events a second (default 10000) for
// BENCH_SECONDS (default 5), after a quiet phase of the same length; with
// BENCH_EVENTS=malformed each event also carries data that is not JSON, which the client
// drops with a warning. A 5 ms heartbeat
// timer on the GUI thread records the gaps between its ticks. Printed per phase: the
// largest gap and the gaps longer than a frame (60 Hz), with the time the loop stood
// still in them; for the flood also the writes of the preferences
// file, the bytes they wrote, the notice log lines, and whether the last id sent is the
// one stored once the client has stopped.
//
// Usage: build/bin/bench_notice_flood   (BENCH_RATE, BENCH_SECONDS, BENCH_ROUNDS, BENCH_EVENTS)
#include "base/Async.h"
#include "messaging/DesktopMessagingClient.h"
#include "platform/PlatformServices.h"
#include "platform/PreferencesStore.h"
#include "preferences/FilePreferencesStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace brimble;
using namespace std::chrono_literals;

namespace {

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Counts the writes of the store it wraps, and the bytes each left in the file.
class CountingStore final : public PreferencesStore {
public:
    explicit CountingStore(QString path) : _store(path), _path(std::move(path)) {}
    QCoro::Task<std::optional<QString>> getString(QString key) override { return _store.getString(key); }
    QCoro::Task<std::optional<qint64>> getInt(QString key) override { return _store.getInt(key); }
    QCoro::Task<> setString(QString key, QString value) override
    {
        co_await _store.setString(key, value);
        counted();
    }
    QCoro::Task<> setInt(QString key, qint64 value) override
    {
        co_await _store.setInt(key, value);
        counted();
    }
    QCoro::Task<> setValues(QMap<QString, PreferenceValue> values) override
    {
        co_await _store.setValues(std::move(values));
        counted();
    }
    QCoro::Task<> remove(QString key) override
    {
        co_await _store.remove(key);
        counted();
    }
    int writes = 0;
    qint64 bytes = 0;

private:
    void counted()
    {
        ++writes;
        bytes += QFileInfo(_path).size();
    }
    FilePreferencesStore _store;
    QString _path;
};

// One event-stream connection on loopback: quiet until flood() is called, then `rate`
// id-only events a second for `duration`, then quiet again until stop().
class FloodServer {
public:
    FloodServer()
    {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(_listener, 8) != 0)
            qFatal("bench_notice_flood: cannot listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~FloodServer()
    {
        _stop = true;
        _thread.join();
        ::close(_listener);
    }
    // Starts a flood; returns at once.
    void flood(int rate, std::chrono::milliseconds duration, bool malformed)
    {
        _malformed = malformed;
        _rate = rate;
        _duration = duration;
        _flooding = true;
    }
    bool flooding() const { return _flooding; }
    qint64 lastSent() const { return _lastSent; }
    int connections() const { return _connections; }

    quint16 port = 0;

private:
    void serve()
    {
        int client = -1;
        while (!_stop) {
            pollfd wait{client < 0 ? _listener : client, POLLIN, 0};
            if (::poll(&wait, 1, 10) <= 0) {
                if (client >= 0 && _flooding)
                    sendFlood(client);
                continue;
            }
            if (client < 0) {
                client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                ++_connections;
                // The request head; its content does not matter here.
                char head[8192];
                (void)::recv(client, head, sizeof head, 0);
                const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n: hello\n\n";
                (void)::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
                continue;
            }
            char buffer[4096];
            if (::recv(client, buffer, sizeof buffer, 0) <= 0) {
                ::close(client);
                client = -1;
            }
        }
        if (client >= 0)
            ::close(client);
    }

    void sendFlood(int client)
    {
        const auto started = std::chrono::steady_clock::now();
        const qint64 total = qint64(_rate) * _duration.count() / 1000;
        qint64 sent = 0;
        while (!_stop && sent < total) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - started);
            const qint64 due = std::min(total, qint64(_rate) * elapsed.count() / 1'000'000);
            // Ids run on from the last one sent, without gaps.
            std::string events;
            for (; sent < due; ++sent) {
                ++_lastSent;
                events += "id: " + std::to_string(_lastSent) + (_malformed ? "\ndata: {x\n\n" : "\n\n");
            }
            if (!events.empty() && ::send(client, events.data(), events.size(), MSG_NOSIGNAL) < 0)
                break;
            std::this_thread::sleep_for(1ms);
        }
        _flooding = false;
    }

    int _listener = -1;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _flooding{false};
    std::atomic<bool> _malformed{false};
    std::atomic<int> _rate{0};
    std::chrono::milliseconds _duration{0};
    std::atomic<qint64> _lastSent{0};
    std::atomic<int> _connections{0};
};

// The gaps between the ticks of a 5 ms timer on the GUI thread.
class Heartbeat {
public:
    Heartbeat()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(5);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            if (_last >= 0)
                _gaps.push_back(double(now - _last) / 1e6);
            _last = now;
        });
    }
    void start()
    {
        _gaps.clear();
        _last = -1;
        _clock.start();
        _timer.start();
    }
    std::vector<double> stop()
    {
        _timer.stop();
        return _gaps;
    }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = -1;
    std::vector<double> _gaps;
};

// A frame at 60 Hz: a longer gap is a frame the screen could not draw.
constexpr double kFrameMs = 1000.0 / 60.0;

struct Phase {
    double largest = 0;
    int overAFrame = 0; // gaps longer than a frame
    double lostMs = 0;  // their time beyond the timer's interval
};

Phase summarise(const std::vector<double> &gaps)
{
    Phase phase;
    for (const double gap : gaps) {
        phase.largest = std::max(phase.largest, gap);
        if (gap > kFrameMs) {
            ++phase.overAFrame;
            phase.lostMs += gap - 5.0;
        }
    }
    return phase;
}

std::atomic<int> noticeLines{0};
QStringList firstNoticeLines; // a few, to show what they say
QtMessageHandler previousHandler = nullptr;

void countNoticeLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArrayView(context.category) == "brimble.notices") {
        if (++noticeLines <= 3)
            firstNoticeLines << message;
        return;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

// Runs the event loop until `done` holds or `limit` has passed.
bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void runFor(std::chrono::milliseconds duration)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Round {
    Phase quiet;
    Phase flood;
    int writes = 0;
    qint64 bytes = 0;
    int lines = 0;
    qint64 lastSent = 0;
    QString stored;
};

Round runRound(int rate, std::chrono::milliseconds duration, bool malformed)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("preferences.json"));
    auto store = std::make_shared<CountingStore>(path);
    // About what a real account's file holds besides the notices' keys: the stored
    // manifest of the sample packs with its signature (some 3.5 KB).
    QCoro::waitFor(store->setString(QStringLiteral("asset_pack_manifest_cache_v1"), QString(3400, u'm')));
    PlatformServices::instance().reset();
    PlatformServices::instance().set<PreferencesStore>(store);

    FloodServer server;
    qputenv("BRIMBLE_CONTENT_SERVER", QByteArray("http://127.0.0.1:") + QByteArray::number(server.port));
    Round round;
    {
        DesktopMessagingClient client;
        QCoro::waitFor(client.initialize());
        QCoro::waitFor(client.getToken());
        if (!runUntil([&] { return client.isConnected(); }, 10s))
            qFatal("bench_notice_flood: the client did not connect");
        store->writes = 0;
        store->bytes = 0;
        noticeLines = 0;
        firstNoticeLines.clear();

        Heartbeat heartbeat;
        heartbeat.start();
        runFor(duration);
        round.quiet = summarise(heartbeat.stop());

        heartbeat.start();
        server.flood(rate, duration, malformed);
        runUntil([&] { return !server.flooding(); }, duration * 4);
        // What the last events of the flood set off.
        runFor(1500ms);
        round.flood = summarise(heartbeat.stop());
        round.lastSent = server.lastSent();
        client.stop();
        runFor(100ms);
    }
    runFor(100ms);
    round.writes = store->writes;
    round.bytes = store->bytes;
    round.lines = noticeLines;
    round.stored = QCoro::waitFor(FilePreferencesStore(path).getString(
                                      QString::fromLatin1(DesktopMessagingClient::kLastEventIdKey)))
                       .value_or(QStringLiteral("none"));
    PlatformServices::instance().reset();
    return round;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    previousHandler = qInstallMessageHandler(&countNoticeLines);
    const int rate = envInt("BENCH_RATE", 10000);
    const auto duration = std::chrono::milliseconds(envInt("BENCH_SECONDS", 5) * 1000);
    const int rounds = envInt("BENCH_ROUNDS", 3);
    const bool malformed = qEnvironmentVariable("BENCH_EVENTS") == QLatin1String("malformed");
    std::printf("notice flood: %d %s events/s for %lld s, %d rounds (gaps of a 5 ms heartbeat)\n", rate,
                malformed ? "malformed" : "id-only", static_cast<long long>(duration.count() / 1000), rounds);
    std::vector<Round> all;
    for (int i = 0; i < rounds; ++i) {
        const Round round = runRound(rate, duration, malformed);
        std::printf(
            "round %d: quiet: largest gap %.1f ms, %d over a frame | flood: largest gap %.1f ms, %d over a "
            "frame (%.0f ms stopped), %d preference writes (%.0f KB), %d notice log lines, last id sent "
            "%lld, stored %s\n",
            i + 1, round.quiet.largest, round.quiet.overAFrame, round.flood.largest, round.flood.overAFrame,
            round.flood.lostMs, round.writes, double(round.bytes) / 1e3, round.lines,
            static_cast<long long>(round.lastSent), qPrintable(round.stored));
        std::fflush(stdout);
        for (const QString &line : std::as_const(firstNoticeLines))
            std::printf("  notice log: %s\n", qPrintable(line.left(200)));
        firstNoticeLines.clear();
        all.push_back(round);
    }
    std::vector<double> quiet, flood;
    for (const Round &round : all) {
        quiet.push_back(round.quiet.largest);
        flood.push_back(round.flood.largest);
    }
    std::sort(quiet.begin(), quiet.end());
    std::sort(flood.begin(), flood.end());
    std::printf("median largest gap: quiet %.1f ms, flood %.1f ms (goal: the flood within a frame, 16 ms, of "
                "the quiet stream)\n",
                quiet[quiet.size() / 2], flood[flood.size() / 2]);
    return 0;
}
