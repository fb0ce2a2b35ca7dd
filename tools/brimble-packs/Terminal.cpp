#include "Terminal.h"

#include "asset_pack_manager/AssetPackException.h"
#include "asset_pack_manager/AssetPackTexts.h"
#include "base/Async.h"

#include <QPair>

#include <cstdio>
#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

namespace brimble::packscli {

namespace {

constexpr int kBarWidth = 30;
constexpr qint64 kRedrawIntervalMs = 100;

// Whether the person at the terminal reads Burmese: the locale of messages (LC_ALL, else
// LC_MESSAGES, else LANG) is Burmese.
bool readsBurmese()
{
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            return value.startsWith("my");
    }
    return false;
}

// The pack system's progress texts are the app's, for children, in Burmese; a person at
// a terminal reads them in English unless the locale is Burmese.
QString progressTextFor(const QString &message, bool burmese)
{
    if (burmese)
        return message;
    const QString downloading = QString::fromUtf8(packtext::kDownloading);
    if (message.startsWith(downloading))
        return QStringLiteral("downloading") + message.mid(downloading.size());
    static const QList<QPair<const char *, const char *>> texts = {
        {packtext::kVerifying, "checking the digest"},
        {packtext::kPreparing, "unpacking"},
        {packtext::kReady, "ready"},
    };
    for (const auto &[part, english] : texts) {
        if (message == QString::fromUtf8(part))
            return QString::fromLatin1(english);
    }
    return message;
}

} // namespace

void writeOut(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeError(const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

int reportFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AssetPackException &e) {
        writeError(e.message);
        if (!e.adultCause.isEmpty())
            writeError(QStringLiteral("brimble-packs: %1").arg(e.adultCause));
    } catch (...) {
        writeError(QStringLiteral("brimble-packs: %1").arg(describeError(std::current_exception())));
    }
    return kExitFailure;
}

void usageError(const QString &message)
{
    writeError(QStringLiteral("brimble-packs: %1\nTry 'brimble-packs --help'.").arg(message));
    std::exit(kExitUsage);
}

void writeTable(const QList<QStringList> &rows)
{
    if (rows.isEmpty())
        return;
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], row[column].size());
    }
    for (const QStringList &row : rows) {
        QString line;
        for (int column = 0; column < row.size(); ++column)
            line += row[column].leftJustified(widths[column] + 2);
        writeOut(line.trimmed() + u'\n');
    }
}

ProgressView::ProgressView(bool porcelain) : _porcelain(porcelain), _burmese(readsBurmese())
{
    _sinceDraw.start();
}

void ProgressView::report(const QString &packId, double fraction, const QString &message)
{
    if (_porcelain) {
        QString escaped = message;
        escaped.replace(u'\n', QStringLiteral("\\n"));
        writeOut(packId + u'\t' + QString::number(fraction, 'f', 4) + u'\t' + escaped + u'\n');
        return;
    }
    // Every block reports; redraw at a calm pace, but never skip a change of phase.
    const bool phaseChange = fraction >= 0.96 || packId != _lastPack;
    if (!phaseChange && _sinceDraw.elapsed() < kRedrawIntervalMs)
        return;
    _sinceDraw.restart();
    _lastPack = packId;
    const int filled = int(fraction * kBarWidth + 0.5);
    QString line = QStringLiteral("%1 [%2%3] %4% %5")
                       .arg(packId, QString(filled, u'#'), QString(kBarWidth - filled, u'-'))
                       .arg(int(fraction * 100 + 0.5), 3)
                       .arg(progressTextFor(message, _burmese).replace(u'\n', QStringLiteral("  ")));
    // A line wider than the terminal would wrap, and the next redraw would then start in
    // the wrong place.
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        line.truncate(size.ws_col - 1);
    writeOut(QStringLiteral("\r\x1b[K") + line);
    _drawn = true;
    if (fraction >= 1.0) // each pack keeps its finished line
        finishLine();
}

void ProgressView::finishLine()
{
    if (_drawn)
        writeOut(QStringLiteral("\n"));
    _drawn = false;
    _lastPack.clear();
}

} // namespace brimble::packscli
