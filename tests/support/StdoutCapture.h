#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryFile>

namespace brimble::test {

// Collects what the process writes to stdout (the debug log) while it lives. On
// destruction the collected text is written to the real stdout as well, so test
// failures reported meanwhile are not lost.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    QString text();
    QStringList lines();
    // The lines that start with the prefix.
    QStringList linesStartingWith(const QString &prefix);

private:
    QTemporaryFile _file;
    int _savedStdout = -1;
};

} // namespace brimble::test
