#pragma once

#include <QString>

namespace brimble {

// Text files compiled into the program as Qt resources (page scripts and style sheets),
// read once and kept. A missing resource is a broken build: it throws std::logic_error.

// The whole file, as UTF-8 text.
QString resourceText(const QString &path);

// A script file without the line break that ends its last line, so that the script is
// run or embedded exactly as written.
QString resourceScript(const QString &path);

} // namespace brimble
