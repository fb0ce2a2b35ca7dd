// libFuzzer target: a pack archive as the installer unpacks it. Whatever the bytes, the
// unpacker either fails with its own errors or leaves files and links only inside the
// staging folder, and never a link that leads out of it.

#include "asset_pack_manager/AssetPackException.h"
#include "asset_pack_manager/PackFiles.h"
#include "asset_pack_manager/PackUnzip.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The installer refuses larger expansions before unpacking; so does this target, to
// keep each run short.
constexpr qint64 kMaxExpansion = 64 * 1024 * 1024;

QCoreApplication *application = nullptr;
QTemporaryDir *work = nullptr;

QCoro::Task<> unpack(QString archive, QString destination, bool *done, QEventLoop *loop)
{
    try {
        co_await brimble::unpackArchive(archive, destination);
    } catch (const brimble::PackArchiveError &) {
    } catch (const brimble::PackFileError &) {
    }
    *done = true;
    loop->quit();
}

void checkConfined(const QString &root, const QString &stage)
{
    const QStringList beside =
        QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (beside != QStringList{QStringLiteral("archive.zip"), QStringLiteral("stage")})
        std::abort(); // something was written beside the staging folder
    QDirIterator it(stage, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isSymLink() &&
            !brimble::packfiles::resolveInside(stage, QDir(stage).relativeFilePath(info.filePath())))
            std::abort(); // a link that leads out of the staging folder
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    application = new QCoreApplication(*argc, *argv);
    work = new QTemporaryDir();
    return work->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString root = work->path();
    const QString archive = root + QStringLiteral("/archive.zip");
    const QString stage = root + QStringLiteral("/stage");
    {
        QFile file(archive);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    brimble::packfiles::removeTree(stage);
    brimble::packfiles::makeDirectories(stage);
    try {
        if (brimble::summarizeArchive(archive).expandedBytes > kMaxExpansion)
            return 0;
    } catch (const brimble::PackArchiveError &) {
        return 0;
    }
    QEventLoop loop;
    bool done = false;
    QCoro::Task<> task = unpack(archive, stage, &done, &loop);
    if (!done)
        loop.exec();
    checkConfined(root, stage);
    brimble::packfiles::removeTree(stage);
    return 0;
}
