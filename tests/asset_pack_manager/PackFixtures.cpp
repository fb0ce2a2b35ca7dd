#include "PackFixtures.h"

#include "PackBuilder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace brimble::test {

namespace {

quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(QByteArray &out, quint32 value)
{
    out.append(char(value & 0xFF));
    out.append(char((value >> 8) & 0xFF));
}

void put32(QByteArray &out, quint32 value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

} // namespace

RawZip &RawZip::file(const QByteArray &name, const QByteArray &data)
{
    return entry({name, data});
}

RawZip &RawZip::link(const QByteArray &name, const QByteArray &target)
{
    Entry e{name, target};
    e.unixMode = 0120777;
    return entry(e);
}

RawZip &RawZip::entry(Entry entry)
{
    _entries.append(std::move(entry));
    return *this;
}

RawZip::Entry RawZip::deflated(const QByteArray &name, const QByteArray &content, quint32 declaredSize)
{
    // qCompress: a 4-byte length, then a zlib stream (2-byte header, deflate data, Adler-32).
    const QByteArray zlib = qCompress(content, 9);
    Entry e{name, zlib.mid(6, zlib.size() - 10)};
    e.method = 8;
    e.uncompressedSize = declaredSize;
    e.crc = crc32(content);
    return e;
}

QByteArray RawZip::bytes() const
{
    constexpr quint32 kDosTime = 0;
    constexpr quint32 kDosDate = (40 << 9) | (1 << 5) | 1;
    QByteArray out;
    QByteArray directory;
    for (const Entry &e : _entries) {
        const quint32 goodCrc = e.crc.value_or(crc32(e.data));
        const quint32 crc = e.badCrc ? ~goodCrc : goodCrc;
        const quint32 size = e.uncompressedSize.value_or(quint32(e.data.size()));
        const auto offset = quint32(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, quint32(e.data.size()));
        put32(out, size);
        put16(out, quint32(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.data;

        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | 20); // made on Unix
        put16(directory, 20);
        put16(directory, e.flags);
        put16(directory, e.method);
        put16(directory, kDosTime);
        put16(directory, kDosDate);
        put32(directory, crc);
        put32(directory, quint32(e.data.size()));
        put32(directory, size);
        put16(directory, quint32(e.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, e.unixMode << 16);
        put32(directory, offset);
        directory += e.name;
    }
    const auto directoryOffset = quint32(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(_entries.size()));
    put16(out, quint32(_entries.size()));
    put32(out, quint32(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

QByteArray packArchive(const QString &topName, const QMap<QString, QByteArray> &files)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/src");
    QDir().mkpath(folder);
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QString path = folder + u'/' + it.key();
        QDir().mkpath(QFileInfo(path).path());
        if (it.value().startsWith("->")) {
            if (!QFile::link(QString::fromUtf8(it.value().mid(2)), path))
                throw std::runtime_error("cannot make a link fixture");
        } else {
            writeFile(path, it.value());
        }
    }
    const QString archive = dir.path() + QStringLiteral("/pack.zip");
    writePackArchive(folder, topName, archive);
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the built archive");
    return file.readAll();
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray manifestJson(const QList<PackRecord> &packs)
{
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (const PackRecord &pack : packs) {
        nlohmann::ordered_json record;
        record["version"] = pack.version;
        record["url"] = pack.url.toStdString();
        record["sha256"] = pack.sha256.toStdString();
        record["size"] = pack.size;
        record["entry"] = pack.entry.toStdString();
        record["dependencies"] = nlohmann::ordered_json::array();
        for (const QString &dependency : pack.dependencies)
            record["dependencies"].push_back(dependency.toStdString());
        records[pack.id.toStdString()] = record;
    }
    nlohmann::ordered_json document;
    document["packs"] = records;
    return QByteArray::fromStdString(document.dump());
}

QMap<QString, QByteArray> readTree(const QString &root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = QDir(root).relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            QByteArray target(4096, '\0');
            const ssize_t length = ::readlink(QFile::encodeName(info.filePath()).constData(), target.data(),
                                              size_t(target.size()));
            target.truncate(length < 0 ? 0 : length);
            tree.insert(relative, "-> " + target);
        } else if (info.isFile()) {
            QFile file(info.filePath());
            if (file.open(QIODevice::ReadOnly))
                tree.insert(relative, file.readAll());
        }
    }
    return tree;
}

QStringList listNames(const QString &folder)
{
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        throw std::runtime_error("cannot write a fixture file");
}

bool redirectToFullDevice(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        return false;
    bool found = false;
    for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        const QString link = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + name);
        if (link == target && ::dup2(full, name.toInt()) >= 0)
            found = true;
    }
    ::close(full);
    return found;
}

} // namespace brimble::test
