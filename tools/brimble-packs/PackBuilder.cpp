/*
 * Turns the pack folders named in packs.json into zip archives and a manifest that gives each
 * archive's size and digest. buildPacks first reads every record into a Plan and checks folders,
 * entries and dependencies, so a bad description stops the build before anything is written. Then
 * each plan goes through writePackArchive, the finished file is hashed, and its record joins the
 * manifest, which is written last. Sorted names, a fixed timestamp and fixed file modes keep the
 * archives independent of the state of the source disk. Failures are thrown as PackBuildError.
 */
#include "PackBuilder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace brimble {

namespace {

using Json = nlohmann::ordered_json;

// 1 January 2020, 00:00, as a DOS date and time: no clock or time zone of the
// building machine ends up in an archive.
constexpr zip_uint16_t kDosDate = ((2020 - 1980) << 9) | (1 << 5) | 1;
// Midnight packs to zero. The date above packs the years since 1980, the month and the day: 40 <<
// 9 | 1 << 5 | 1 = 20513.
constexpr zip_uint16_t kDosTime = 0;

// Formats that are compressed already: stored as they are, which makes unpacking a
// plain copy and costs nothing in size.
bool isCompressedAlready(const QString &name)
{
    // The suffix is what follows the last dot, in lower case: "Clip.MP4" gives "mp4" and is
    // stored, "notes.tar.gz" gives "gz" and is deflated.
    static const QSet<QString> kSuffixes = {
        QStringLiteral("mp4"),  QStringLiteral("m4v"),  QStringLiteral("webm"),  QStringLiteral("mp3"),
        QStringLiteral("m4a"),  QStringLiteral("aac"),  QStringLiteral("ogg"),   QStringLiteral("opus"),
        QStringLiteral("gif"),  QStringLiteral("png"),  QStringLiteral("jpg"),   QStringLiteral("jpeg"),
        QStringLiteral("webp"), QStringLiteral("woff"), QStringLiteral("woff2"), QStringLiteral("zip")};
    return kSuffixes.contains(QFileInfo(name).suffix().toLower());
}

bool isUsablePackId(const QString &id)
{
    // The id becomes a folder name under sourceDir and the start of the archive's file name, so it
    // must not lead to another folder. Refusing a leading dot also covers "." and "..".
    return !id.isEmpty() && !id.startsWith(u'.') && !id.contains(u'/') && !id.contains(u'\\') &&
           !id.contains(QChar(0));
}

struct SourceEntry {
    QByteArray name; // UTF-8, relative to the pack folder
    QString path;    // on disk
    // Stored as a symbolic link holding its target text, not as the content it points to.
    bool link = false;
};

void collect(const QString &root, const QString &folder, std::vector<SourceEntry> &entries)
{
    // Files whose names start with a dot are packed too. System lists broken links and special
    // files, so that they are judged below and not silently left out.
    const QFileInfoList children =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &child : children) {
        const QString relative = QDir(root).relativeFilePath(child.absoluteFilePath());
        // Links come first because isDir() and isFile() follow them. A link to a folder thus
        // becomes a single entry and is not walked into.
        if (child.isSymLink()) {
            entries.push_back({relative.toUtf8(), child.absoluteFilePath(), true});
        } else if (child.isDir()) {
            // The folder itself gets no entry, so an empty folder leaves no trace in the archive.
            collect(root, child.absoluteFilePath(), entries);
        } else if (child.isFile()) {
            entries.push_back({relative.toUtf8(), child.absoluteFilePath(), false});
        } else {
            throw PackBuildError(
                QStringLiteral("%1 is neither a file, a folder nor a link").arg(child.filePath()));
        }
    }
}

// A link is kept as a link when its target is relative and stays inside the pack.
QByteArray linkTarget(const SourceEntry &entry, const QString &topName)
{
    // readlink() adds no terminator and cuts a long target without an error. A result that fills
    // all 4096 bytes may be cut, so it is refused; 4095 bytes is the longest accepted.
    QByteArray target(4096, '\0');
    const ssize_t length =
        ::readlink(QFile::encodeName(entry.path).constData(), target.data(), size_t(target.size()));
    if (length < 0 || length >= target.size())
        throw PackBuildError(QStringLiteral("Cannot read the link %1").arg(entry.path));
    target.truncate(length);
    const QString written = QFile::decodeName(target);
    // The target is resolved as text, from the folder of the link. For "img/a.png", the target
    // "../pics/b.png" gives "pics/b.png" and is kept, while "../../x" gives "../x" and is refused.
    // The target need not exist.
    const QString folder = QFileInfo(QString::fromUtf8(entry.name)).path();
    const QString resolved = QDir::cleanPath(folder + u'/' + written);
    if (written.isEmpty() || QDir::isAbsolutePath(written) || resolved == QStringLiteral("..") ||
        resolved.startsWith(QStringLiteral("../")))
        throw PackBuildError(QStringLiteral("The link %1/%2 leads out of its pack (to %3)")
                                 .arg(topName, QString::fromUtf8(entry.name), written));
    // The raw bytes are returned, not the decoded text, so the archive holds the target just as
    // the disk does.
    return target;
}

QString zipMessage(zip_t *archive)
{
    return QString::fromUtf8(zip_strerror(archive));
}

// Frees a source that the archive has not taken over, when adding it fails.
struct SourceCloser {
    void operator()(zip_source_t *source) const { zip_source_free(source); }
};

// Sets size only on success; a read that breaks off before the end of the file throws.
QString fileDigest(const QString &path, qint64 &size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw PackBuildError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        throw PackBuildError(QStringLiteral("Cannot read %1").arg(path));
    size = file.size();
    return QString::fromLatin1(hash.result().toHex());
}

// Returns a vector of pairs because the order of packs.json carries through to the manifest. The
// records themselves are not checked here but in planOf.
std::vector<std::pair<QString, Json>> readPackList(const QString &sourceDir)
{
    const QString listPath = sourceDir + QStringLiteral("/packs.json");
    QFile listFile(listPath);
    if (!listFile.open(QIODevice::ReadOnly))
        throw PackBuildError(QStringLiteral("Cannot read %1: %2").arg(listPath, listFile.errorString()));
    const QByteArray bytes = listFile.readAll();
    Json document;
    try {
        document = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const Json::exception &e) {
        throw PackBuildError(
            QStringLiteral("%1 is not valid JSON: %2").arg(listPath, QString::fromUtf8(e.what())));
    }
    const auto packs = document.is_object() ? document.find("packs") : document.end();
    if (!document.is_object() || packs == document.end() || !packs->is_object())
        throw PackBuildError(QStringLiteral("%1 must be an object with an object \"packs\"").arg(listPath));
    std::vector<std::pair<QString, Json>> list;
    for (const auto &[id, record] : packs->items())
        list.emplace_back(QString::fromStdString(id), record);
    return list;
}

// Depth-first search: visiting holds the packs on the current path, done those fully explored.
// Meeting a pack of the current path again means a circle, as in a -> b -> a, or a pack that names
// itself.
void checkNoCycles(const QHash<QString, QStringList> &dependencies)
{
    QSet<QString> done;
    QSet<QString> visiting;
    std::function<void(const QString &)> visit = [&](const QString &id) {
        // Lets two packs share a dependency: with a -> b, a -> c, b -> d and c -> d, the second
        // visit to d returns at once.
        if (done.contains(id))
            return;
        if (visiting.contains(id))
            throw PackBuildError(
                QStringLiteral("The packs depend on each other in a circle through %1").arg(id));
        visiting.insert(id);
        // value() gives an empty list for an unknown id, so such an id would pass unnoticed;
        // buildPacks looks for those before calling this.
        for (const QString &dependency : dependencies.value(id))
            visit(dependency);
        visiting.remove(id);
        done.insert(id);
    };
    for (auto it = dependencies.begin(); it != dependencies.end(); ++it)
        visit(it.key());
}

} // namespace

void writePackArchive(const QString &folder, const QString &topName, const QString &archivePath)
{
    std::vector<SourceEntry> entries;
    collect(folder, folder, entries);
    // The order in which the folders were listed must not show in the archive, so the full
    // relative names are sorted as bytes.
    std::sort(entries.begin(), entries.end(),
              [](const SourceEntry &a, const SourceEntry &b) { return a.name < b.name; });

    // The result needs no check: ZIP_TRUNCATE starts with an empty archive even if an old file is
    // still there.
    QFile::remove(archivePath);
    int code = 0;
    zip_t *archive = zip_open(QFile::encodeName(archivePath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        // Without an archive there is no handle to ask for a message, so one is made from the code
        // alone.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString message = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw PackBuildError(QStringLiteral("Cannot create %1: %2").arg(archivePath, message));
    }
    // Each throw below drops the archive through zip_discard, which writes nothing to disk.
    std::unique_ptr<zip_t, void (*)(zip_t *)> guard(archive, zip_discard);
    const QByteArray top = topName.toUtf8() + '/';
    for (const SourceEntry &entry : entries) {
        const QByteArray name = top + entry.name;
        std::unique_ptr<zip_source_t, SourceCloser> source;
        zip_uint32_t mode = 0;
        if (entry.link) {
            const QByteArray target = linkTarget(entry, topName);
            // libzip frees the copy once the archive is written.
            void *copy = std::malloc(size_t(target.size()));
            std::memcpy(copy, target.constData(), size_t(target.size()));
            // The last argument 1 hands the buffer to libzip along with the source. If no source
            // is made, the buffer still belongs to this function and is freed here.
            source.reset(zip_source_buffer(archive, copy, zip_uint64_t(target.size()), 1));
            if (!source)
                std::free(copy);
            mode = S_IFLNK | 0777;
        } else {
            // Offset 0 and length -1 mean the whole file. Its data is read at zip_close, so the
            // file must stay in place until then.
            source.reset(zip_source_file(archive, QFile::encodeName(entry.path).constData(), 0, -1));
            // The mode is fixed, so permissions on the building machine do not change the archive;
            // an executable bit is not carried over.
            mode = S_IFREG | 0644;
        }
        if (!source)
            throw PackBuildError(QStringLiteral("Cannot add %1: %2").arg(entry.path, zipMessage(archive)));
        const zip_int64_t index = zip_file_add(archive, name.constData(), source.get(), ZIP_FL_ENC_UTF_8);
        if (index < 0)
            throw PackBuildError(QStringLiteral("Cannot add %1: %2").arg(entry.path, zipMessage(archive)));
        // Ownership passes only when zip_file_add succeeds. Releasing before the check on index
        // would leak the source on failure; not releasing would free it twice.
        source.release(); // owned by the archive now
        const auto at = zip_uint64_t(index);
        const bool store = entry.link || isCompressedAlready(entry.path);
        // The Unix mode sits in the upper 16 bits of the external attributes: a plain file, octal
        // 100644, becomes 0x81A40000. Without it an unpacker could not tell a link from a small
        // file.
        if (zip_set_file_compression(archive, at, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0 ||
            zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
            throw PackBuildError(QStringLiteral("Cannot add %1: %2").arg(entry.path, zipMessage(archive)));
    }
    // The archive is really written here, so errors in reading the sources can also show up at
    // this point. A failed close leaves the handle valid for the message and for the guard; a
    // successful one frees it, so the guard must then let go.
    if (zip_close(archive) != 0)
        throw PackBuildError(QStringLiteral("Cannot write %1: %2").arg(archivePath, zipMessage(archive)));
    guard.release();
}

namespace {

// What building one pack takes, as packs.json says.
struct Plan {
    QString id;
    qint64 version;
    // Relative to the source folder, so it starts with the pack id.
    QString entry;
    QStringList dependencies;
};

// Reads and checks one record of packs.json.
Plan planOf(const QString &sourceDir, const QString &id, const Json &record)
{
    // Comes first, as the id is used to build paths further down.
    if (!isUsablePackId(id))
        throw PackBuildError(
            QStringLiteral("\"%1\" cannot be a pack id: it must be a plain folder name").arg(id));
    if (!record.is_object())
        throw PackBuildError(QStringLiteral("The record of %1 must be an object").arg(id));
    const auto version = record.find("version");
    if (version == record.end() || !version->is_number_integer())
        throw PackBuildError(QStringLiteral("The pack %1 needs an integer \"version\"").arg(id));
    // The number becomes part of the archive name, where a minus sign would read as a second dash.
    // Values above INT64_MAX are compared unsigned, before the conversion to qint64 could wrap
    // them.
    if (version->is_number_unsigned() ? version->get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                                      : version->get<qint64>() < 0)
        throw PackBuildError(QStringLiteral("The \"version\" of %1 must be a whole number from 0 to %2")
                                 .arg(id)
                                 .arg(INT64_MAX));
    Plan plan{id, version->get<qint64>(), id + QStringLiteral("/index.html"), {}};
    if (const auto entry = record.find("entry"); entry != record.end()) {
        if (!entry->is_string())
            throw PackBuildError(QStringLiteral("The \"entry\" of %1 must be a string").arg(id));
        plan.entry = QString::fromStdString(entry->get<std::string>());
    }
    if (const auto list = record.find("dependencies"); list != record.end()) {
        if (!list->is_array())
            throw PackBuildError(QStringLiteral("The \"dependencies\" of %1 must be a list").arg(id));
        for (const Json &dependency : *list) {
            if (!dependency.is_string())
                throw PackBuildError(QStringLiteral("The dependencies of %1 must be pack ids").arg(id));
            // Whether the id exists cannot be told yet, since it may belong to a later record;
            // buildPacks checks that once all plans are read.
            plan.dependencies.append(QString::fromStdString(dependency.get<std::string>()));
        }
    }
    const QString folder = sourceDir + u'/' + id;
    if (!QFileInfo(folder).isDir())
        throw PackBuildError(QStringLiteral("The pack %1 has no folder %2").arg(id, folder));
    // Cleaning exposes detours: for the pack "songs", the entry "songs/../other/index.html"
    // becomes "other/index.html" and fails the prefix test. The slash in the prefix keeps
    // "songs2/index.html" out. The plan keeps the entry as it was written.
    const QString cleanedEntry = QDir::cleanPath(plan.entry);
    if (!cleanedEntry.startsWith(id + u'/') || cleanedEntry.split(u'/').contains(QStringLiteral("..")) ||
        !QFileInfo(sourceDir + u'/' + cleanedEntry).isFile())
        throw PackBuildError(
            QStringLiteral("The entry %1 of %2 must be a file inside %3").arg(plan.entry, id, folder));
    return plan;
}

// Writes the pack's archive; completes its manifest record.
BuiltPack buildPack(const QString &sourceDir, const QString &outDir, const Plan &plan, Json &record)
{
    BuiltPack pack;
    pack.id = plan.id;
    pack.version = plan.version;
    pack.archiveName = plan.id + u'-' + QString::number(plan.version) + QStringLiteral(".zip");
    const QString archivePath = outDir + u'/' + pack.archiveName;
    writePackArchive(sourceDir + u'/' + plan.id, plan.id, archivePath);
    // Needs the closed archive: the digest and size describe the file as it lies on disk.
    pack.sha256 = fileDigest(archivePath, pack.size);
    // Keys are written in the order they are inserted, so moving these lines would change the
    // bytes of the manifest.
    record = Json::object();
    record["version"] = plan.version;
    record["url"] = pack.archiveName.toStdString();
    record["sha256"] = pack.sha256.toStdString();
    record["size"] = pack.size;
    record["entry"] = plan.entry.toStdString();
    Json dependencyList = Json::array();
    for (const QString &dependency : plan.dependencies)
        dependencyList.push_back(dependency.toStdString());
    record["dependencies"] = dependencyList;
    return pack;
}

} // namespace

std::vector<BuiltPack> buildPacks(const QString &sourceDir, const QString &outDir)
{
    const auto list = readPackList(sourceDir);
    QHash<QString, QStringList> dependencies;
    std::vector<Plan> plans;
    for (const auto &[id, record] : list) {
        Plan plan = planOf(sourceDir, id, record);
        dependencies.insert(id, plan.dependencies);
        plans.push_back(std::move(plan));
    }
    // Runs after all records are read, because a pack may depend on one listed after it.
    for (const Plan &plan : plans) {
        for (const QString &dependency : plan.dependencies) {
            if (!dependencies.contains(dependency))
                throw PackBuildError(
                    QStringLiteral("The pack %1 depends on %2, which packs.json does not list")
                        .arg(plan.id, dependency));
        }
    }
    checkNoCycles(dependencies);

    // mkpath() also succeeds when the folder is there already, so building again into the same
    // folder works.
    if (!QDir().mkpath(outDir))
        throw PackBuildError(QStringLiteral("Cannot create the folder %1").arg(outDir));
    std::vector<BuiltPack> built;
    Json packs = Json::object();
    // A failure in this loop leaves the former manifest untouched, though archives finished before
    // it stay in outDir.
    for (const Plan &plan : plans) {
        Json record;
        built.push_back(buildPack(sourceDir, outDir, plan, record));
        packs[plan.id.toStdString()] = record;
    }
    Json manifest = Json::object();
    manifest["packs"] = packs;
    const QString manifestPath = outDir + QStringLiteral("/manifest.json");
    // Written last, and swapped in as a whole by commit(), so a new manifest appears only once all
    // the archives it names are complete.
    QSaveFile file(manifestPath);
    const QByteArray bytes = QByteArray::fromStdString(manifest.dump(2)) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw PackBuildError(QStringLiteral("Cannot write %1: %2").arg(manifestPath, file.errorString()));
    return built;
}

} // namespace brimble
