#include "PackDownload.h"

#include "AssetPackException.h"
#include "AssetPackTexts.h"
#include "PackFiles.h"
#include "PackTree.h"
#include "base/AppConfig.h"
#include "base/Background.h"
#include "base/Http.h"
#include "base/RegularFile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimble {

namespace {

using Json = nlohmann::json;
using packfiles::detail::describeErrno;
using packfiles::detail::UniqueFd;

constexpr qint64 kFileBlock = 1024 * 1024;
constexpr qint64 kMaxRecordBytes = 64 * 1024;

// What a part file is for: the digest of the file it becomes, and the validator of the
// source it came from (an ETag, a Last-Modified date, or a local file's size and time).
struct PartRecord {
    QString sha256;
    QString validator;
};

std::optional<PartRecord> readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes)
        return std::nullopt;
    const QByteArray bytes = file.read(kMaxRecordBytes);
    const Json document = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    const auto sha = document.find("sha256");
    const auto validator = document.find("validator");
    if (sha == document.end() || !sha->is_string() || validator == document.end() || !validator->is_string())
        return std::nullopt;
    return PartRecord{QString::fromStdString(sha->get<std::string>()),
                      QString::fromStdString(validator->get<std::string>())};
}

void writeRecord(const QString &path, const PartRecord &record)
{
    const Json document = {{"sha256", record.sha256.toStdString()},
                           {"validator", record.validator.toStdString()}};
    const QByteArray bytes = QByteArray::fromStdString(document.dump()) + '\n';
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

qint64 fileSize(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return qint64(info.st_size);
}

using packfiles::Sha256;

// Feeds the first `length` bytes of a file to the digest, off the GUI thread. Returns
// how many there were (fewer when the file is shorter).
QCoro::Task<qint64> hashPrefix(std::shared_ptr<Sha256> hash, QString path, qint64 length)
{
    auto hashed = std::make_shared<qint64>(0);
    std::function<void()> work = [hash, path, length, hashed] {
        UniqueFd file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0)
            throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno)));
        *hashed = packfiles::hashFileBytes(file.get(), path, *hash, length);
    };
    co_await runInBackground(std::move(work), std::chrono::minutes(10));
    co_return qint64(*hashed);
}

using packfiles::OutputFile;

// Closes the part file once the transfer has ended; the transfer's own failure is the
// one reported.
DownloadResult finishPart(OutputFile &part, const QString &partPath, std::exception_ptr failure, Sha256 &hash,
                          qint64 size, qint64 offset, const QString &expected)
{
    try {
        part.close();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure) {
        // A part file that cannot be written (a full disk) only takes room that is
        // needed; a broken transfer keeps it for the next attempt.
        try {
            std::rethrow_exception(failure);
        } catch (const PackFileError &) {
            try {
                PackDownloader::discard(partPath);
            } catch (const PackFileError &) {
            }
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    DownloadResult result;
    result.sha256 = hash.finish();
    result.size = size;
    result.resumedFrom = offset;
    result.matches = result.sha256 == expected;
    return result;
}

// "bytes START-END/TOTAL": START, and TOTAL (0 when "*").
std::optional<std::pair<qint64, qint64>> parseContentRange(const QByteArray &value)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const auto match = pattern.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 start = match.captured(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    const qint64 total = match.captured(3) == u"*" ? 0 : match.captured(3).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return std::make_pair(start, total);
}

// A strong ETag, else a Last-Modified date; empty when the server gave neither (then the
// part file cannot be continued: If-Range needs a validator).
QString validatorOf(QNetworkReply *reply)
{
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return QString::fromLatin1(etag);
    return QString::fromLatin1(reply->rawHeader("Last-Modified").trimmed());
}

} // namespace

PackDownloader::PackDownloader(HttpClient &client, std::chrono::milliseconds blockLimit)
    : _client(client), _blockLimit(blockLimit)
{
}

QString PackDownloader::recordPathOf(const QString &partPath)
{
    return partPath + QStringLiteral(".json");
}

void PackDownloader::discard(const QString &partPath)
{
    packfiles::removeFile(partPath);
    packfiles::removeFile(recordPathOf(partPath));
}

bool PackDownloader::canContinue(const QString &partPath, const QString &sha256)
{
    const std::optional<PartRecord> record = readRecord(recordPathOf(partPath));
    return record && record->sha256 == sha256.toLower() && !record->validator.isEmpty() &&
           fileSize(partPath) > 0;
}

QCoro::Task<DownloadResult> PackDownloader::download(DownloadRequest request, DownloadProgress progress)
{
    DownloadResult result = co_await _attempt(request, progress, true);
    if (!result.matches && result.resumedFrom > 0) {
        // The bytes kept from before may be what went wrong (a power cut can leave a
        // file's end unwritten): once more, all of it.
        discard(request.partPath);
        result = co_await _attempt(request, progress, false);
    }
    if (!result.matches)
        discard(request.partPath);
    co_return result;
}

QCoro::Task<DownloadResult> PackDownloader::_attempt(DownloadRequest request, DownloadProgress progress,
                                                     bool mayResume)
{
    if (request.url.isLocalFile())
        co_return co_await _fromFile(request, progress, mayResume);
    co_return co_await _fromServer(request, progress, mayResume);
}

QCoro::Task<DownloadResult> PackDownloader::_fromServer(DownloadRequest request, DownloadProgress progress,
                                                        bool mayResume)
{
    const QString expected = request.sha256.toLower();
    const QString recordPath = recordPathOf(request.partPath);
    qint64 offset = 0;
    QString validator;
    if (mayResume) {
        const std::optional<PartRecord> record = readRecord(recordPath);
        const qint64 size = fileSize(request.partPath);
        if (record && record->sha256 == expected && !record->validator.isEmpty() && size > 0) {
            offset = size;
            validator = record->validator;
        }
    }
    if (offset == 0)
        discard(request.partPath);
    if (request.checkSpace && request.sizeHint > offset)
        request.checkSpace(request.sizeHint - offset);

    HttpHeaders headers;
    if (offset > 0) {
        headers.append({"Range", "bytes=" + QByteArray::number(offset) + "-"});
        headers.append({"If-Range", validator.toLatin1()});
    }
    ReplyPtr reply = co_await _client.openStream(request.url, _blockLimit, kReadBufferSize, headers);
    if (!isAllowedPackAddress(reply->url()))
        throw PackRefusedError(
            QStringLiteral("Refusing to download %1 from %2: redirected off the allowed servers")
                .arg(request.what, reply->url().toString()));
    const int status = HttpClient::statusOf(reply.get());
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    qint64 total = 0;
    if (offset > 0) {
        if (status == 206) {
            const auto range = parseContentRange(reply->rawHeader("Content-Range"));
            const QString answered = validatorOf(reply.get());
            if (!range || range->first != offset || (!answered.isEmpty() && answered != validator)) {
                reply.reset();
                co_return co_await _fromServer(request, progress, false);
            }
            total = range->second > 0 ? range->second
                                      : (announced.isValid() ? offset + announced.toLongLong() : 0);
        } else if (status == 416) {
            // The rest cannot be served (the part is as long as the file, or longer).
            reply.reset();
            co_return co_await _fromServer(request, progress, false);
        } else if (status >= 200 && status <= 299) {
            offset = 0; // the whole file, from the start
        } else {
            throw AssetPackException(QString::fromUtf8(packtext::kDownloadRefused));
        }
    } else if (status < 200 || status > 299 || status == 206) {
        throw AssetPackException(QString::fromUtf8(packtext::kDownloadRefused));
    }
    if (offset == 0)
        total = announced.isValid() ? announced.toLongLong() : request.sizeHint;
    if (request.checkSpace && total > offset && total != request.sizeHint)
        request.checkSpace(total - offset);
    if (offset == 0)
        writeRecord(recordPath, {expected, validatorOf(reply.get())});

    const auto hash = std::make_shared<Sha256>();
    qint64 hashed = 0;
    if (offset > 0)
        hashed = co_await hashPrefix(hash, request.partPath, offset);
    if (hashed != offset) { // the part file changed meanwhile
        reply.reset();
        co_return co_await _fromServer(request, progress, false);
    }
    OutputFile part(request.partPath, offset > 0);
    qint64 received = offset;
    std::exception_ptr failure;
    // Progress is counted per time window: with minProgressBytes, a transfer that
    // receives less than that within the block limit has stalled, silent or dripping.
    QElapsedTimer window;
    window.start();
    qint64 receivedInWindow = 0;
    try {
        for (;;) {
            std::chrono::milliseconds wait = _blockLimit;
            if (request.minProgressBytes > 0)
                wait = std::max(std::chrono::milliseconds(1),
                                _blockLimit - std::chrono::milliseconds(window.elapsed()));
            const std::optional<QByteArray> block = co_await HttpClient::readBlock(reply.get(), wait);
            if (!block)
                break;
            part.write(block->constData(), block->size());
            hash->add(block->constData(), block->size());
            received += block->size();
            receivedInWindow += block->size();
            if (request.minProgressBytes > 0) {
                if (receivedInWindow >= request.minProgressBytes) {
                    window.restart();
                    receivedInWindow = 0;
                } else if (window.elapsed() >= _blockLimit.count()) {
                    throw HttpTimeout(QStringLiteral("the download from %1 stalled: %2 bytes in %3 s")
                                          .arg(request.url.toString())
                                          .arg(receivedInWindow)
                                          .arg(double(_blockLimit.count()) / 1000.0));
                }
            }
            if (progress)
                progress(received, total);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    reply.reset(); // stops a transfer that is still running
    co_return finishPart(part, request.partPath, failure, *hash, received, offset, expected);
}

QCoro::Task<DownloadResult> PackDownloader::_fromFile(DownloadRequest request, DownloadProgress progress,
                                                      bool mayResume)
{
    const QString expected = request.sha256.toLower();
    const QString recordPath = recordPathOf(request.partPath);
    const QString sourcePath = request.url.toLocalFile();

    // Opened off the GUI thread: a stick that has gone away may hang the call.
    auto source = std::make_shared<UniqueFd>();
    auto sourceInfo = std::make_shared<struct stat>();
    auto openError = std::make_shared<int>(0);
    auto openFailure = std::make_shared<QString>();
    const QString root = request.sourceRoot;
    std::function<void()> work = [source, sourceInfo, openError, openFailure, sourcePath, root] {
        QString path = sourcePath;
        if (!root.isEmpty()) {
            // Followed on disk, the path must stay in the folder: a link on a stick may
            // not make a file elsewhere on the machine into an archive.
            const auto inside = packfiles::resolveInside(root, QDir(root).relativeFilePath(sourcePath));
            if (!inside) {
                *openError = ELOOP;
                *openFailure =
                    QStringLiteral("%1: a link leads out of the content folder %2").arg(sourcePath, root);
                return;
            }
            path = root + u'/' + inside->join(u'/');
        }
        try {
            *source = UniqueFd(openRegularFile(path, !root.isEmpty()));
        } catch (const RegularFileError &e) {
            *openError = e.error();
            *openFailure = QString::fromUtf8(e.what());
            return;
        }
        if (::fstat(source->get(), sourceInfo.get()) != 0) {
            *openError = errno;
            *openFailure = QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno));
        }
    };
    co_await runInBackground(std::move(work), _blockLimit);
    if (*openError == ENOENT || *openError == EISDIR)
        throw AssetPackException(QString::fromUtf8(packtext::kDownloadRefused));
    if (*openError == ELOOP)
        throw PackRefusedError(QStringLiteral("Refusing %1").arg(*openFailure));
    if (*openError != 0)
        throw PackFileError(*openFailure);
    const qint64 total = qint64(sourceInfo->st_size);
    const QString validator = QStringLiteral("file:%1:%2").arg(total).arg(qint64(sourceInfo->st_mtime));

    qint64 offset = 0;
    if (mayResume) {
        const std::optional<PartRecord> record = readRecord(recordPath);
        const qint64 size = fileSize(request.partPath);
        if (record && record->sha256 == expected && record->validator == validator && size > 0 &&
            size <= total)
            offset = size;
    }
    if (offset == 0) {
        discard(request.partPath);
        writeRecord(recordPath, {expected, validator});
    }
    if (request.checkSpace && total > offset)
        request.checkSpace(total - offset);
    const auto hash = std::make_shared<Sha256>();
    qint64 hashed = 0;
    if (offset > 0)
        hashed = co_await hashPrefix(hash, request.partPath, offset);
    if (hashed != offset)
        co_return co_await _fromFile(request, progress, false);

    OutputFile part(request.partPath, offset > 0);
    qint64 received = offset;
    auto block = std::make_shared<QByteArray>();
    auto readError = std::make_shared<int>(0);
    std::exception_ptr failure;
    try {
        for (;;) {
            std::function<void()> readBlock = [source, block, readError, received] {
                block->resize(kFileBlock);
                ssize_t count;
                do
                    count = ::pread(source->get(), block->data(), size_t(kFileBlock), off_t(received));
                while (count < 0 && errno == EINTR);
                *readError = count < 0 ? errno : 0;
                block->resize(count < 0 ? 0 : qsizetype(count));
            };
            co_await runInBackground(std::move(readBlock), _blockLimit);
            if (*readError != 0)
                throw PackFileError(
                    QStringLiteral("Cannot read %1: %2").arg(sourcePath, describeErrno(*readError)));
            if (block->isEmpty())
                break;
            part.write(block->constData(), block->size());
            hash->add(block->constData(), block->size());
            received += block->size();
            if (progress)
                progress(received, total);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_return finishPart(part, request.partPath, failure, *hash, received, offset, expected);
}

} // namespace brimble
