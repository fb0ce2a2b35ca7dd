/*
 * Redirects file descriptor 1 to a temporary file and reads the text back from there.
 */
#include "StdoutCapture.h"

#include <cstdio>
#include <unistd.h>

namespace brimble::test {

StdoutCapture::StdoutCapture()
{
    // On failure _savedStdout stays -1, and the destructor then has nothing to restore.
    if (!_file.open())
        return;
    // Sends text buffered earlier to the real stdout, not into the capture.
    std::fflush(stdout);
    _savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(_file.handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    if (_savedStdout < 0)
        return;
    // Read before restoring, because text() flushes what is still buffered into the file.
    const QByteArray captured = text().toUtf8();
    ::dup2(_savedStdout, STDOUT_FILENO);
    ::close(_savedStdout);
    std::fwrite(captured.constData(), 1, size_t(captured.size()), stdout);
    std::fflush(stdout);
}

QString StdoutCapture::text()
{
    std::fflush(stdout);
    // A separate handle leaves the write position alone.
    QFile reader(_file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(reader.readAll());
}

QStringList StdoutCapture::lines()
{
    return text().split(u'\n', Qt::SkipEmptyParts);
}

QStringList StdoutCapture::linesStartingWith(const QString &prefix)
{
    QStringList matching;
    for (const QString &line : lines()) {
        if (line.startsWith(prefix))
            matching << line;
    }
    return matching;
}

} // namespace brimble::test
