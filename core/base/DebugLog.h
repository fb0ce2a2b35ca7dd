#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace brimble {

// Developer-facing lines: one line per event on stdout, a fixed prefix then the value.
void debugLog(const QString &line);

// Tests read the lines here instead of stdout; an empty sink restores stdout.
void setDebugLogSink(std::function<void(const QString &)> sink);

// An absent value is written as "null".
inline QString orNull(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}

} // namespace brimble
