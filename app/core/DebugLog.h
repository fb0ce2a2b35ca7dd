#pragma once

#include <QString>
#include <cstdio>
#include <optional>

namespace brimble {

// Developer-facing lines: one line per event on stdout, a fixed prefix then the value.
inline void debugLog(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// An absent value is written as "null".
inline QString orNull(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}

} // namespace brimble
