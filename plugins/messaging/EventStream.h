#pragma once

#include "base/Clock.h"
#include "platform/MessagingClient.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace brimble {

// One event of a text/event-stream body.
struct StreamEvent {
    std::optional<QByteArray> id;        // the event's "id:" field, when it has one
    std::optional<QByteArray> data;      // its "data:" lines joined by line feeds; absent without any
    std::optional<QByteArray> signature; // its "sig:" field (the server's signature, base64)
    bool oversized = false;              // it was longer than the parser's limit: data dropped
};

// Reads a text/event-stream body as it arrives, in blocks of any size. Lines end with
// CR LF, LF or CR; comment lines (":" first) are skipped; fields other than "id",
// "data" and "sig" are ignored. An event longer than the limit (its lines together)
// keeps its id but loses its data, and no line longer than the limit is held in memory.
class EventStreamParser {
public:
    explicit EventStreamParser(qsizetype maxEventBytes) : _maxEventBytes(maxEventBytes) {}

    // The events that the block completes (an event ends with an empty line).
    std::vector<StreamEvent> feed(QByteArrayView block);
    // Forgets a partly read event (a new connection starts afresh).
    void reset();

private:
    void endLine(std::vector<StreamEvent> &out);
    void takeField(QByteArrayView line);

    const qsizetype _maxEventBytes;
    QByteArray _line;
    bool _lineDropped = false; // the current line outgrew the limit; its rest is skipped
    bool _afterCarriageReturn = false;
    qsizetype _eventBytes = 0;
    bool _oversized = false;
    std::optional<QByteArray> _id;
    std::optional<QByteArray> _data;
    std::optional<QByteArray> _signature;
};

// Reads a notice event's data: {"message_id": "...", "notification": {"title": "...",
// "body": "..."}, "data": {"key": "text", ...}}; notification and data optional, every
// value a string. Throws std::invalid_argument naming what is wrong.
RemoteMessage decodeNotice(const QByteArray &json);

// The waits between attempts to reach the notice stream: each drawn at random from the
// upper half of a ceiling that doubles from `first` up to `last`, never below `first`,
// so that a class's computers do not all come back at the same moment.
class ReconnectBackoff {
public:
    using Random = std::function<double()>; // uniform in [0, 1)

    ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds last, Random random = {});

    std::chrono::milliseconds next();
    void reset() { _ceiling = _first; }

private:
    const std::chrono::milliseconds _first;
    const std::chrono::milliseconds _last;
    std::chrono::milliseconds _ceiling;
    Random _random;
};

// At most `count` actions within any `window`, on the app's clock (see Clock.h).
class SlidingWindowLimit {
public:
    SlidingWindowLimit(int count, std::chrono::milliseconds window) : _count(count), _window(window) {}

    // Takes one action when the window has room; false when it has none.
    bool take();

private:
    const int _count;
    const std::chrono::milliseconds _window;
    std::deque<std::chrono::milliseconds> _taken;
};

// Whether event id `id` comes after `last`: both decimal numbers and `id` the larger.
// Ids that are not numbers are never taken for repeats.
bool isLaterEventId(const QByteArray &id, const QByteArray &last);

// The longest event id kept: the server numbers its events with 64-bit integers.
constexpr qsizetype kMaxEventIdDigits = 19;

// Whether an event id is one to keep and send back as Last-Event-ID: a decimal number of
// ASCII digits alone, at most kMaxEventIdDigits of them, that fits in a 64-bit signed
// integer. Anything else (a sign, hex, spaces, an empty id, thousands of digits) would
// make the server refuse every later request that carries it.
bool isAcceptedEventId(QByteArrayView id);

// An event id as it may appear in the log: printable ASCII, at most 40 characters, its
// length when longer.
QString eventIdForLog(const std::optional<QByteArray> &id);

// Keeps a flood of warnings of one kind to a few lines: the first of a burst is written
// whole, the others are only counted, and the count is written once the burst is over
// (no warning of the kind for `quiet`) and, while it goes on, every `summaryEvery`.
// Runs on the app's clock (see Clock.h).
class WarningBurst {
public:
    using Write = std::function<void(const QString &line)>;

    // `what` names the warnings in the count's line, such as "notice events dropped as
    // too long".
    WarningBurst(QString what, Write write, std::chrono::milliseconds quiet = std::chrono::seconds(1),
                 std::chrono::milliseconds summaryEvery = std::chrono::minutes(1));
    WarningBurst(const WarningBurst &) = delete;
    WarningBurst &operator=(const WarningBurst &) = delete;

    void warn(const QString &line);

private:
    void check();
    void writeCount(std::chrono::milliseconds now);

    const QString _what;
    const Write _write;
    const std::chrono::milliseconds _quiet;
    const std::chrono::milliseconds _summaryEvery;
    ClockTimer _timer;
    bool _inBurst = false;
    qint64 _counted = 0;
    std::chrono::milliseconds _lastAt{0};
    std::chrono::milliseconds _countingSince{0};
};

} // namespace brimble
