/*
 * Sends each line to the installed sink or, without one, to stdout as UTF-8 with a newline.
 */
#include "DebugLog.h"

#include <cstdio>

namespace brimble {

namespace {
std::function<void(const QString &)> &sink()
{
    static std::function<void(const QString &)> current;
    return current;
}
} // namespace

void debugLog(const QString &line)
{
    if (sink()) {
        sink()(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushed per line so that a program reading through a pipe sees each event at once.
    std::fflush(stdout);
}

void setDebugLogSink(std::function<void(const QString &)> newSink)
{
    sink() = std::move(newSink);
}

} // namespace brimble
