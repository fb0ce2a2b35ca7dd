/*
 * Turns the bytes of an event stream into events and their data into messages, and keeps the rules
 * for retry waits, rate limits, event ids and repeated warnings. In the parser, feed() cuts blocks
 * into lines, endLine() passes each to takeField(), and an empty line turns the gathered fields
 * into a StreamEvent. A half-read line or event stays in the members between calls, so the blocks
 * of one stream must be fed in order and reset() called before another stream's.
 * SlidingWindowLimit and WarningBurst take the time from Clock::current().
 */
#include "EventStream.h"

#include "base/Clock.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRandomGenerator>

#include <algorithm>
#include <stdexcept>

namespace brimble {

std::vector<StreamEvent> EventStreamParser::feed(QByteArrayView block)
{
    std::vector<StreamEvent> out;
    qsizetype at = 0;
    while (at < block.size()) {
        // CR and LF of one line end may arrive in separate blocks, so the flag outlives the call.
        // Without this skip the LF would count as an empty line and end the event early.
        if (_afterCarriageReturn) {
            _afterCarriageReturn = false;
            if (block[at] == '\n') {
                ++at;
                continue;
            }
        }
        qsizetype end = at;
        while (end < block.size() && block[end] != '\n' && block[end] != '\r')
            ++end;
        const qsizetype length = end - at;
        // Comment lines and ignored fields count too, line ends do not: with a limit of 10, lines
        // of 6 and 5 bytes make the event oversized.
        _eventBytes += length;
        if (_eventBytes > _maxEventBytes)
            _oversized = true;
        if (!_lineDropped) {
            if (_line.size() + length > _maxEventBytes) {
                _line.clear();
                _lineDropped = true;
            } else {
                _line.append(block.sliced(at, length));
            }
        }
        // No line end yet: the partial line waits in _line for the next block.
        if (end == block.size())
            break;
        _afterCarriageReturn = block[end] == '\r';
        at = end + 1;
        endLine(out);
    }
    return out;
}

void EventStreamParser::reset()
{
    _line.clear();
    _lineDropped = false;
    _afterCarriageReturn = false;
    _eventBytes = 0;
    _oversized = false;
    _id.reset();
    _data.reset();
    _signature.reset();
}

void EventStreamParser::endLine(std::vector<StreamEvent> &out)
{
    // A dropped line also leaves _line empty, so it must be told apart here, or it would pass for
    // the empty line that ends an event.
    const bool dropped = _lineDropped;
    _lineDropped = false;
    if (dropped) {
        _line.clear();
        return;
    }
    if (!_line.isEmpty()) {
        takeField(_line);
        _line.clear();
        return;
    }
    // An empty line ends the event.
    if (_oversized || _id || _data) {
        // An event with an id alone is passed on too; blank lines after nothing but comments or a
        // signature yield none.
        StreamEvent event;
        event.id = std::move(_id);
        event.oversized = _oversized;
        if (!_oversized) {
            event.data = std::move(_data);
            event.signature = std::move(_signature);
        }
        out.push_back(std::move(event));
    }
    // A moved-from optional still holds a value, so without these resets the next empty line would
    // yield another event.
    _id.reset();
    _data.reset();
    _signature.reset();
    _eventBytes = 0;
    _oversized = false;
}

void EventStreamParser::takeField(QByteArrayView line)
{
    if (line.startsWith(':'))
        return;
    // A line without a colon is a field name with an empty value. Just one space after the colon
    // is removed: "data:  x" gives " x".
    const qsizetype colon = line.indexOf(':');
    const QByteArrayView name = colon < 0 ? line : line.first(colon);
    QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
    if (value.startsWith(' '))
        value = value.sliced(1);
    if (name == "id") {
        // An id holding NUL is ignored, as browsers do.
        if (!value.contains('\0'))
            _id = value.toByteArray();
    } else if (name == "data") {
        if (_oversized)
            return;
        // The line feed goes between lines, not after the last: "a" and "b" become "a\nb". A lone
        // empty data line gives data that is present but empty.
        if (_data)
            _data->append('\n');
        else
            _data.emplace();
        _data->append(value);
    } else if (name == "sig") {
        _signature = value.toByteArray();
    }
}

namespace {

// A missing member and a JSON null both give nullopt; another type throws, with `where` opening
// the error text.
std::optional<QString> optionalString(const QJsonObject &object, const QString &key, const char *where)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw std::invalid_argument(
            QStringLiteral("%1 \"%2\" is not a string").arg(QLatin1String(where), key).toStdString());
    return value.toString();
}

} // namespace

RemoteMessage decodeNotice(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        throw std::invalid_argument(QStringLiteral("not JSON (%1 at byte %2)")
                                        .arg(error.errorString())
                                        .arg(error.offset)
                                        .toStdString());
    if (!document.isObject())
        throw std::invalid_argument("not a JSON object");
    const QJsonObject object = document.object();
    RemoteMessage message;
    message.messageId = optionalString(object, QStringLiteral("message_id"), "member");
    const QJsonValue notification = object.value(QStringLiteral("notification"));
    if (notification.isObject()) {
        const QJsonObject part = notification.toObject();
        message.notification =
            RemoteNotification{optionalString(part, QStringLiteral("title"), "notification"),
                               optionalString(part, QStringLiteral("body"), "notification")};
    } else if (!notification.isUndefined() && !notification.isNull()) {
        throw std::invalid_argument("\"notification\" is not an object");
    }
    const QJsonValue data = object.value(QStringLiteral("data"));
    if (data.isObject()) {
        const QJsonObject map = data.toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            // Unlike the optional members above, a null value here is an error.
            if (!it.value().isString())
                throw std::invalid_argument(
                    QStringLiteral("data \"%1\" is not a string").arg(it.key()).toStdString());
            message.data.insert(it.key(), it.value().toString());
        }
    } else if (!data.isUndefined() && !data.isNull()) {
        throw std::invalid_argument("\"data\" is not an object");
    }
    return message;
}

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds last,
                                   Random random)
    : _first(first), _last(last), _ceiling(first), _random(std::move(random))
{
    if (!_random)
        _random = [] { return QRandomGenerator::global()->generateDouble(); };
}

// Doubles the ceiling for the next call but draws from the present one. With 1 s and 5 min, the
// first draw of 0.5 to 1 s is raised to exactly 1 s, the second lies in 1 to 2 s, the third in 2
// to 4 s. The first wait must not exceed the last, or the clamp's bounds would cross.
std::chrono::milliseconds ReconnectBackoff::next()
{
    const auto ceiling = _ceiling;
    _ceiling = std::min(_ceiling * 2, _last);
    const double fraction = 0.5 + 0.5 * std::clamp(_random(), 0.0, 1.0);
    const auto drawn = std::chrono::milliseconds(qint64(double(ceiling.count()) * fraction));
    return std::clamp(drawn, _first, ceiling);
}

// Refused calls are not recorded, so they do not prolong the wait. With 2 per 10 s, taken at 0 and
// 4 s, a call at 9 s is refused and one at 10 s succeeds.
bool SlidingWindowLimit::take()
{
    const auto now = Clock::current().now();
    while (!_taken.empty() && now - _taken.front() >= _window)
        _taken.pop_front();
    if (qsizetype(_taken.size()) >= _count)
        return false;
    _taken.push_back(now);
    return true;
}

bool isAcceptedEventId(QByteArrayView id)
{
    if (id.isEmpty() || id.size() > kMaxEventIdDigits)
        return false;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Nineteen digits can still overflow: 9223372036854775807 fits, 9999999999999999999 does not.
    bool fits = false;
    (void)id.toLongLong(&fits);
    return fits;
}

QString eventIdForLog(const std::optional<QByteArray> &id)
{
    if (!id)
        return QStringLiteral("none");
    constexpr qsizetype kShown = 40;
    QString shown;
    for (const char c : id->left(kShown))
        shown += c >= 0x20 && c < 0x7f ? QChar::fromLatin1(c) : QChar(u'?');
    if (id->size() > kShown)
        shown += QStringLiteral("…(%1 bytes)").arg(id->size());
    return shown;
}

WarningBurst::WarningBurst(QString what, Write write, std::chrono::milliseconds quiet,
                           std::chrono::milliseconds summaryEvery)
    : _what(std::move(what)), _write(std::move(write)), _quiet(quiet), _summaryEvery(summaryEvery)
{
    QObject::connect(&_timer, &ClockTimer::timeout, &_timer, [this] { check(); });
}

void WarningBurst::warn(const QString &line)
{
    const auto now = Clock::current().now();
    // Counted warnings also move this time, which puts off the burst's end; the running timer is
    // left alone and check() works out the rest.
    _lastAt = now;
    if (!_inBurst) {
        _inBurst = true;
        _counted = 0;
        _countingSince = now;
        _write(line);
        _timer.start(_quiet);
        return;
    }
    ++_counted;
}

void WarningBurst::check()
{
    const auto now = Clock::current().now();
    if (now - _lastAt >= _quiet) {
        writeCount(now);
        _inBurst = false;
        return;
    }
    if (now - _countingSince >= _summaryEvery)
        writeCount(now);
    // Waits just until the quiet time could be over: with a quiet time of 1 s and the last warning
    // at 0.7 s, a check at 1 s starts 0.7 s more.
    _timer.start(_lastAt + _quiet - now);
}

void WarningBurst::writeCount(std::chrono::milliseconds now)
{
    // A burst of a single warning gets no count line. The span ends at the last warning, so the
    // quiet time after it is not included.
    if (_counted > 0) {
        const double seconds = double((std::min(now, _lastAt) - _countingSince).count()) / 1000.0;
        _write(QStringLiteral("%1 more %2 within %3 s").arg(_counted).arg(_what).arg(seconds, 0, 'f', 1));
    }
    _counted = 0;
    _countingSince = now;
}

// Compares by value, so "10" comes after "9", and an equal id is not later. An empty `last` is no
// number, so any id counts as later.
bool isLaterEventId(const QByteArray &id, const QByteArray &last)
{
    bool idIsNumber = false;
    bool lastIsNumber = false;
    const qulonglong idNumber = id.toULongLong(&idIsNumber);
    const qulonglong lastNumber = last.toULongLong(&lastIsNumber);
    if (!idIsNumber || !lastIsNumber)
        return true;
    return idNumber > lastNumber;
}

} // namespace brimble
