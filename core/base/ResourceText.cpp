/*
 * Loads a resource under a mutex on first request and serves later requests from a process-wide
 * cache.
 */
#include "ResourceText.h"

#include <QFile>
#include <QHash>
#include <QMutex>

#include <stdexcept>

namespace brimble {

namespace {
QString cachedText(const QString &path, bool script)
{
    static QMutex mutex;
    static QHash<QString, QString> texts[2];
    const QMutexLocker lock(&mutex);
    // Whole and chopped texts are cached apart, so one path asked for both ways gives each caller
    // its own form.
    QHash<QString, QString> &cache = texts[script ? 1 : 0];
    if (const auto found = cache.constFind(path); found != cache.constEnd())
        return *found;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::logic_error("Missing resource: " + path.toStdString());
    QString text = QString::fromUtf8(file.readAll());
    // At most one break goes: "a\n\n" becomes "a\n".
    if (script && text.endsWith(u'\n'))
        text.chop(1);
    return *cache.insert(path, text);
}
} // namespace

QString resourceText(const QString &path)
{
    return cachedText(path, false);
}

QString resourceScript(const QString &path)
{
    return cachedText(path, true);
}

} // namespace brimble
