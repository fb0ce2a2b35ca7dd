#include "PackDownload.h"

#include "AssetPackException.h"
#include "AssetPackTexts.h"
#include "PackChecks.h"
#include "PackFiles.h"
#include "PackTree.h"
#include "base/AppConfig.h"
#include "base/Background.h"
#include "base/Http.h"
#include "base/RegularFile.h"

#include <QDateTime>
#include <QDeadlineTimer>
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
using packfiles::OutputFile;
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

std::optional<PartRecord> parseRecord(const QByteArray &bytes)
{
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

QByteArray recordBytes(const PartRecord &record)
{
    const Json document = {{"sha256", record.sha256.toStdString()},
                           {"validator", record.validator.toStdString()}};
    return QByteArray::fromStdString(document.dump()) + '\n';
}

// The part file and its record: by path, or as names inside an open folder that are
// never followed through a link.
class PartFiles {
public:
    explicit PartFiles(const DownloadRequest &request)
        : _path(request.partPath), _recordPath(PackDownloader::recordPathOf(request.partPath))
    {
        if (request.partFolder < 0)
            return;
        // A copy of the descriptor of its own: work that a time limit gave up on may
        // still use it after the caller has closed the folder.
        _folder = std::make_shared<UniqueFd>(::fcntl(request.partFolder, F_DUPFD_CLOEXEC, 0));
        if (_folder->get() < 0)
            throw PackFileError(QStringLiteral("Cannot open the folder of %1: %2")
                                    .arg(request.partPath, describeErrno(errno)));
        _name = QFile::encodeName(request.partName);
    }

    const QString &path() const { return _path; }

    // The part file's size; -1 when it is missing or not a regular file.
    qint64 size() const
    {
        struct stat info;
        const int result = _folder ? ::fstatat(_folder->get(), _name.constData(), &info, AT_SYMLINK_NOFOLLOW)
                                   : ::stat(QFile::encodeName(_path).constData(), &info);
        if (result != 0 || !S_ISREG(info.st_mode))
            return -1;
        return qint64(info.st_size);
    }

    std::optional<PartRecord> readRecord() const
    {
        if (!_folder) {
            QFile file(_recordPath);
            if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes)
                return std::nullopt;
            return parseRecord(file.read(kMaxRecordBytes));
        }
        UniqueFd file(::openat(_folder->get(), recordName().constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info;
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_size > kMaxRecordBytes)
            return std::nullopt;
        QByteArray bytes(qsizetype(info.st_size), '\0');
        const ssize_t count = ::pread(file.get(), bytes.data(), size_t(bytes.size()), 0);
        if (count != ssize_t(bytes.size()))
            return std::nullopt;
        return parseRecord(bytes);
    }

    void writeRecord(const PartRecord &record) const
    {
        const QByteArray bytes = recordBytes(record);
        if (!_folder) {
            QSaveFile file(_recordPath);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
                throw PackFileError(
                    QStringLiteral("Cannot write %1: %2").arg(_recordPath, file.errorString()));
            return;
        }
        // A new file beside it, then renamed over it: never written through a link.
        const QByteArray temporary = recordName() + ".tmp";
        const auto fail = [&] {
            const int error = errno;
            ::unlinkat(_folder->get(), temporary.constData(), 0);
            throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(_recordPath, describeErrno(error)));
        };
        if (::unlinkat(_folder->get(), temporary.constData(), 0) != 0 && errno != ENOENT)
            fail();
        UniqueFd file(::openat(_folder->get(), temporary.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0)
            fail();
        OutputFile output(file.release(), _recordPath);
        output.write(bytes.constData(), bytes.size());
        output.close();
        if (::renameat(_folder->get(), temporary.constData(), _folder->get(), recordName().constData()) != 0)
            fail();
    }

    void discard() const
    {
        if (!_folder) {
            PackDownloader::discard(_path);
            return;
        }
        const std::pair<QByteArray, QString> files[] = {{_name, _path}, {recordName(), _recordPath}};
        for (const auto &[name, path] : files) {
            if (::unlinkat(_folder->get(), name.constData(), 0) != 0 && errno != ENOENT)
                throw PackFileError(QStringLiteral("Cannot delete %1: %2").arg(path, describeErrno(errno)));
        }
    }

    // The part file opened for writing: emptied, or continued at its end.
    int openForWriting(bool append) const
    {
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        const int fd = _folder ? ::openat(_folder->get(), _name.constData(), flags | O_NOFOLLOW, 0644)
                               : ::open(QFile::encodeName(_path).constData(), flags, 0644);
        if (fd < 0)
            throw PackFileError(QStringLiteral("Cannot write %1: %2").arg(_path, describeErrno(errno)));
        return fd;
    }

    int openForReading() const
    {
        const int fd = _folder
                           ? ::openat(_folder->get(), _name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                           : ::open(QFile::encodeName(_path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw PackFileError(QStringLiteral("Cannot read %1: %2").arg(_path, describeErrno(errno)));
        return fd;
    }

private:
    QByteArray recordName() const { return _name + ".json"; }

    QString _path;
    QString _recordPath;
    std::shared_ptr<UniqueFd> _folder; // empty: by path
    QByteArray _name;
};

using packfiles::Sha256;

// Feeds the first `length` bytes of a file to the digest, off the GUI thread. Returns
// how many there were (fewer when the file is shorter).
QCoro::Task<qint64> hashPrefix(std::shared_ptr<Sha256> hash, PartFiles part, qint64 length)
{
    auto hashed = std::make_shared<qint64>(0);
    std::function<void()> work = [hash, part, length, hashed] {
        UniqueFd file(part.openForReading());
        *hashed = packfiles::hashFileBytes(file.get(), part.path(), *hash, length);
    };
    co_await runInBackground(std::move(work), std::chrono::minutes(10));
    co_return qint64(*hashed);
}

// Closes the part file once the transfer has ended; the transfer's own failure is the
// one reported.
DownloadResult finishPart(OutputFile &output, const PartFiles &part, std::exception_ptr failure, Sha256 &hash,
                          qint64 size, qint64 offset, const QString &expected)
{
    try {
        output.close();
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
                part.discard();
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

// Where a download from a server may continue its part file: the part's length and the
// validator the server gave it, or 0 when the download starts over.
// With anySource, a part from any source is continued, without a validator.
std::pair<qint64, QString> resumePoint(const PartFiles &part, const QString &expected, bool mayResume,
                                       bool anySource)
{
    if (!mayResume)
        return {0, QString()};
    const std::optional<PartRecord> record = part.readRecord();
    const qint64 size = part.size();
    if (!record || record->sha256 != expected || size <= 0)
        return {0, QString()};
    if (anySource)
        return {size, QString()};
    if (!record->validator.isEmpty())
        return {size, record->validator};
    return {0, QString()};
}

// Where the body of a response begins (0: the whole file) and the file's whole length
// (0: unknown).
struct BodyStart {
    qint64 offset = 0;
    qint64 total = 0;
};

// What a response means for a download that asked for the rest from `offset`:
// std::nullopt when the download must start over; throws for a refused request.
std::optional<BodyStart> bodyStart(QNetworkReply *reply, qint64 offset, const QString &validator,
                                   qint64 sizeHint)
{
    const int status = HttpClient::statusOf(reply);
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    BodyStart start{offset, 0};
    if (offset > 0) {
        if (status == 206) {
            const auto range = parseContentRange(reply->rawHeader("Content-Range"));
            const QString answered = validatorOf(reply);
            if (!range || range->first != offset ||
                (!validator.isEmpty() && !answered.isEmpty() && answered != validator))
                return std::nullopt;
            start.total = range->second > 0 ? range->second
                                            : (announced.isValid() ? offset + announced.toLongLong() : 0);
        } else if (status == 416) {
            // The rest cannot be served (the part is as long as the file, or longer).
            return std::nullopt;
        } else if (status >= 200 && status <= 299) {
            start.offset = 0; // the whole file, from the start
        } else {
            throw AssetPackException(QString::fromUtf8(packtext::kDownloadRefused),
                                     HttpClient::describeStatus(status, reply->url()));
        }
    } else if (status < 200 || status > 299 || status == 206) {
        throw AssetPackException(QString::fromUtf8(packtext::kDownloadRefused),
                                 status == 206
                                     ? QStringLiteral("HTTP 206 (a part that was not asked for) at %1")
                                           .arg(addressForDisplay(reply->url()))
                                     : HttpClient::describeStatus(status, reply->url()));
    }
    if (start.offset == 0)
        start.total = announced.isValid() ? announced.toLongLong() : sizeHint;
    return start;
}

// Progress counted per time window: with a minimum, a transfer that receives less than
// that within the block limit has stalled, silent or dripping.
class StallWatch {
public:
    StallWatch(std::chrono::milliseconds limit, qint64 minBytes, QUrl url)
        : _limit(limit), _minBytes(minBytes), _url(std::move(url))
    {
        _window.start();
    }

    // How long to wait for the next block.
    std::chrono::milliseconds nextWait() const
    {
        if (_minBytes <= 0)
            return _limit;
        return std::max(std::chrono::milliseconds(1), _limit - std::chrono::milliseconds(_window.elapsed()));
    }

    // Throws HttpTimeout when the window has ended with too few bytes.
    void received(qint64 bytes)
    {
        if (_minBytes <= 0)
            return;
        _inWindow += bytes;
        if (_inWindow >= _minBytes) {
            _window.restart();
            _inWindow = 0;
        } else if (_window.elapsed() >= _limit.count()) {
            throw HttpTimeout(QStringLiteral("time-out after %1 s: the download from %2 stalled (%3 bytes "
                                             "in that time)")
                                  .arg(double(_limit.count()) / 1000.0)
                                  .arg(addressForDisplay(_url))
                                  .arg(_inWindow));
        }
    }

private:
    const std::chrono::milliseconds _limit;
    const qint64 _minBytes;
    const QUrl _url;
    QElapsedTimer _window;
    qint64 _inWindow = 0;
};

bool isFileFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const PackFileError &) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

// How long a download from a server may take as a whole; unbounded without a budget.
class PackDownloader::TimeBudget {
public:
    TimeBudget(std::chrono::milliseconds budget, QString what, QUrl url)
        : _budget(budget), _deadline(budget.count() > 0 && budget < kLongerThanAnyTransfer
                                         ? QDeadlineTimer(budget)
                                         : QDeadlineTimer(QDeadlineTimer::Forever)),
          _what(std::move(what)), _url(std::move(url))
    {
    }

    // `wait`, or less when the budget ends sooner.
    std::chrono::milliseconds cap(std::chrono::milliseconds wait) const
    {
        if (_deadline.isForever())
            return wait;
        return std::clamp(std::chrono::milliseconds(_deadline.remainingTime()), std::chrono::milliseconds(1),
                          wait);
    }
    bool isUsedUp() const { return _deadline.hasExpired(); }
    [[noreturn]] void fail(qint64 received, qint64 total) const
    {
        throw DownloadTooSlow(
            QStringLiteral("time-out after %1 s: %2 did not arrive from %3 within that time "
                           "(%4 of %5 received)")
                .arg(double(_budget.count()) / 1000.0)
                .arg(_what, addressForDisplay(_url), packcheck::formatBytes(received),
                     packcheck::formatBytes(total)));
    }

private:
    static constexpr std::chrono::hours kLongerThanAnyTransfer{24 * 365};
    const std::chrono::milliseconds _budget;
    const QDeadlineTimer _deadline;
    const QString _what;
    const QUrl _url;
};

namespace {

// A source file opened for reading, with what fstat said of it.
struct OpenedSource {
    UniqueFd fd;
    struct stat info {};
};

// Opens a local archive off the GUI thread (a stick that has gone away may hang the
// call). With a root, the path followed on disk must stay in that folder: a link on a
// stick may not make a file elsewhere on the machine into an archive.
QCoro::Task<std::shared_ptr<OpenedSource>> openSource(QString sourcePath, QString root,
                                                      std::chrono::milliseconds limit)
{
    auto source = std::make_shared<OpenedSource>();
    auto openError = std::make_shared<int>(0);
    auto openFailure = std::make_shared<QString>();
    std::function<void()> work = [source, openError, openFailure, sourcePath, root] {
        QString path = sourcePath;
        if (!root.isEmpty()) {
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
            source->fd = UniqueFd(openRegularFile(path, !root.isEmpty()));
        } catch (const RegularFileError &e) {
            *openError = e.error();
            *openFailure = QString::fromUtf8(e.what());
            return;
        }
        if (::fstat(source->fd.get(), &source->info) != 0) {
            *openError = errno;
            *openFailure = QStringLiteral("Cannot read %1: %2").arg(path, describeErrno(errno));
        }
    };
    co_await runInBackground(std::move(work), limit);
    if (*openError == ENOENT || *openError == EISDIR)
        throw AssetPackException(QString::fromUtf8(packtext::kDownloadRefused),
                                 QStringLiteral("the archive file %1 %2")
                                     .arg(sourcePath, *openError == ENOENT
                                                          ? QStringLiteral("is missing")
                                                          : QStringLiteral("is not a file")));
    if (*openError == ELOOP)
        throw PackRefusedError(QStringLiteral("Refusing %1").arg(*openFailure));
    if (*openError != 0)
        throw PackFileError(*openFailure);
    co_return source;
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
    DownloadRequest request;
    request.partPath = partPath;
    const PartFiles part(request);
    const std::optional<PartRecord> record = part.readRecord();
    return record && record->sha256 == sha256.toLower() && !record->validator.isEmpty() && part.size() > 0;
}

QCoro::Task<DownloadResult> PackDownloader::download(DownloadRequest request, DownloadProgress progress)
{
    const PartFiles part(request);
    const auto budget = std::make_shared<const TimeBudget>(request.timeBudget, request.what, request.url);
    DownloadResult result = co_await _attempt(request, progress, true, budget);
    if (!result.matches && result.resumedFrom > 0) {
        // The bytes kept from before may be what went wrong (a power cut can leave a
        // file's end unwritten): once more, all of it.
        part.discard();
        result = co_await _attempt(request, progress, false, budget);
    }
    if (!result.matches)
        part.discard();
    co_return result;
}

QCoro::Task<DownloadResult> PackDownloader::_attempt(DownloadRequest request, DownloadProgress progress,
                                                     bool mayResume, std::shared_ptr<const TimeBudget> budget)
{
    if (request.url.isLocalFile())
        co_return co_await _fromFile(request, progress, mayResume);
    co_return co_await _fromServer(request, progress, mayResume, budget);
}

QCoro::Task<DownloadResult> PackDownloader::_fromServer(DownloadRequest request, DownloadProgress progress,
                                                        bool mayResume,
                                                        std::shared_ptr<const TimeBudget> budget)
{
    const QString expected = request.sha256.toLower();
    const PartFiles part(request);
    const std::pair<qint64, QString> resume = resumePoint(part, expected, mayResume, request.anySource);
    const qint64 resumeAt = resume.first;
    const QString validator = resume.second;
    if (resumeAt == 0)
        part.discard();
    if (request.checkSpace && request.sizeHint > resumeAt)
        request.checkSpace(request.sizeHint - resumeAt);

    HttpHeaders headers;
    if (resumeAt > 0) {
        headers.append({"Range", "bytes=" + QByteArray::number(resumeAt) + "-"});
        if (!validator.isEmpty())
            headers.append({"If-Range", validator.toLatin1()});
    }
    ReplyPtr reply;
    const std::chrono::milliseconds headerWait = budget->cap(_blockLimit);
    try {
        reply = co_await _client.openStream(request.url, headerWait, kReadBufferSize, headers);
    } catch (const HttpTimeout &) {
        // (a timer may fire a little early: a wait that the budget cut short ended it)
        if (headerWait < _blockLimit || budget->isUsedUp())
            budget->fail(resumeAt, request.sizeHint);
        throw;
    }
    const bool allowed =
        request.allowedAddress ? request.allowedAddress(reply->url()) : isAllowedPackAddress(reply->url());
    if (!allowed)
        throw PackRefusedError(
            QStringLiteral("Refusing to download %1 from %2: redirected off the allowed servers (%3)")
                .arg(request.what, addressForDisplay(reply->url()), allowedServersText()));
    const std::optional<BodyStart> start = bodyStart(reply.get(), resumeAt, validator, request.sizeHint);
    if (!start) {
        reply.reset();
        co_return co_await _fromServer(request, progress, false, budget);
    }
    const qint64 offset = start->offset;
    const qint64 total = start->total;
    if (request.checkSpace && total > offset && total != request.sizeHint)
        request.checkSpace(total - offset);
    if (offset == 0)
        part.writeRecord({expected, validatorOf(reply.get())});

    const auto hash = std::make_shared<Sha256>();
    qint64 hashed = 0;
    if (offset > 0)
        hashed = co_await hashPrefix(hash, part, offset);
    if (hashed != offset) { // the part file changed meanwhile
        reply.reset();
        co_return co_await _fromServer(request, progress, false, budget);
    }
    OutputFile output(part.openForWriting(offset > 0), request.partPath);
    qint64 received = offset;
    std::exception_ptr failure;
    StallWatch stall(_blockLimit, request.minProgressBytes, request.url);
    try {
        for (;;) {
            std::optional<QByteArray> block;
            const std::chrono::milliseconds stallWait = stall.nextWait();
            const std::chrono::milliseconds wait = budget->cap(stallWait);
            try {
                block = co_await HttpClient::readBlock(reply.get(), wait);
            } catch (const HttpTimeout &) {
                if (wait < stallWait || budget->isUsedUp())
                    budget->fail(received, total);
                throw;
            }
            if (!block)
                break;
            output.write(block->constData(), block->size());
            hash->add(block->constData(), block->size());
            received += block->size();
            stall.received(block->size());
            if (progress)
                progress(received, total);
            if (budget->isUsedUp())
                budget->fail(received, total);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever the reply still holds arrived before the transfer was given up (a stall,
    // the budget): it is kept too, so that the next attempt asks only for the rest. Not
    // after a failed write: the part file cannot take it.
    if (failure && !isFileFailure(failure)) {
        try {
            while (reply->bytesAvailable() > 0) {
                const QByteArray rest = reply->read(std::min(reply->bytesAvailable(), kFileBlock));
                output.write(rest.constData(), rest.size());
                hash->add(rest.constData(), rest.size());
                received += rest.size();
            }
        } catch (const PackFileError &) {
            // The transfer's own failure is the one to report.
        }
    }
    reply.reset(); // stops a transfer that is still running
    co_return finishPart(output, part, failure, *hash, received, offset, expected);
}

QCoro::Task<DownloadResult> PackDownloader::_fromFile(DownloadRequest request, DownloadProgress progress,
                                                      bool mayResume)
{
    const QString expected = request.sha256.toLower();
    const PartFiles part(request);
    const QString sourcePath = request.url.toLocalFile();
    const std::shared_ptr<OpenedSource> source =
        co_await openSource(sourcePath, request.sourceRoot, _blockLimit);
    const qint64 total = qint64(source->info.st_size);
    const QString validator = QStringLiteral("file:%1:%2").arg(total).arg(qint64(source->info.st_mtime));

    qint64 offset = 0;
    if (mayResume) {
        const std::optional<PartRecord> record = part.readRecord();
        const qint64 size = part.size();
        if (record && record->sha256 == expected && (request.anySource || record->validator == validator) &&
            size > 0 && size <= total)
            offset = size;
    }
    if (offset == 0) {
        part.discard();
        part.writeRecord({expected, validator});
    }
    if (request.checkSpace && total > offset)
        request.checkSpace(total - offset);
    const auto hash = std::make_shared<Sha256>();
    qint64 hashed = 0;
    if (offset > 0)
        hashed = co_await hashPrefix(hash, part, offset);
    if (hashed != offset)
        co_return co_await _fromFile(request, progress, false);

    OutputFile output(part.openForWriting(offset > 0), request.partPath);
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
                    count = ::pread(source->fd.get(), block->data(), size_t(kFileBlock), off_t(received));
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
            output.write(block->constData(), block->size());
            hash->add(block->constData(), block->size());
            received += block->size();
            if (progress)
                progress(received, total);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_return finishPart(output, part, failure, *hash, received, offset, expected);
}

} // namespace brimble
