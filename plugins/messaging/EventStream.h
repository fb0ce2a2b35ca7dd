#pragma once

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
    std::optional<QByteArray> id;   // the event's "id:" field, when it has one
    std::optional<QByteArray> data; // its "data:" lines joined by line feeds; absent without any
    bool oversized = false;         // it was longer than the parser's limit: data dropped
};

// Reads a text/event-stream body as it arrives, in blocks of any size. Lines end with
// CR LF, LF or CR; comment lines (":" first) are skipped; fields other than "id" and
// "data" are ignored. An event longer than the limit (its lines together) keeps its id
// but loses its data, and no line longer than the limit is held in memory.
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

} // namespace brimble
