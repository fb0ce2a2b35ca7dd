#pragma once

#include "base/Http.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace brimble {

// A download that did not end within its time budget (DownloadRequest::timeBudget).
class DownloadTooSlow : public HttpTimeout {
public:
    using HttpTimeout::HttpTimeout;
};

// What to fetch and where. The part file is tied to the digest the finished file must
// have: a part file left by an earlier attempt for the same digest is continued, any
// other is started afresh.
struct DownloadRequest {
    QUrl url;         // https, http on this machine, or a local file
    QString partPath; // the file being filled
    // When set (an open folder), the part file is partName inside that folder, and it and
    // its record are opened, created, replaced and removed relative to the folder, never
    // through a link; partPath then only names it in messages. For folders that others
    // can plant links in (a USB stick). The folder must stay open until the download ends.
    int partFolder = -1;
    QString partName;
    QString sha256;      // the expected digest (any case)
    qint64 sizeHint = 0; // the expected size when the source announces none, 0: unknown
    QString what;        // names the download in messages ("the pack songs")
    // Told the bytes still to come as soon as they are known (from sizeHint before the
    // request, from the server's answer after it); throws to refuse the download (a disk
    // without room for it).
    std::function<void(qint64 bytes)> checkSpace;
    // A transfer from a server that receives less than this within the block limit has
    // stalled (one that drips a byte now and then); 0: only silence counts.
    qint64 minProgressBytes = 0;
    // > 0: the whole download from a server (its response, its body, a second attempt)
    // must end within this time, else it stops with DownloadTooSlow and keeps what it
    // received, for another source to continue. 0: no such bound.
    std::chrono::milliseconds timeBudget{0};
    // Which addresses a server's answer may come from (after redirects); unset:
    // isAllowedPackAddress.
    std::function<bool(const QUrl &url)> allowedAddress;
    // The part file may be continued whichever source wrote it: the digest, checked at
    // the end, decides (a part from one server continued from another that holds the
    // same file). Off, only a part from the same source (its validator) is continued.
    bool anySource = false;
    // For a local file: the folder it must lie in when the links on disk are followed
    // (a folder used as the content server); empty: no such check.
    QString sourceRoot;
};

struct DownloadResult {
    QString sha256;         // of the whole file, 64 lower-case hexadecimal digits
    qint64 size = 0;        // of the whole file
    qint64 resumedFrom = 0; // bytes that an earlier attempt had already fetched
    bool matches = false;   // whether sha256 is the expected digest
};

// received: the bytes in the part file so far; total: the whole file's size, 0 when
// unknown. Called once per block written.
using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// Fetches a file into a part file so that an interrupted transfer can continue where it
// stopped: the next attempt asks an HTTP server for the rest (Range, with If-Range on
// the validator the server gave, ETag or Last-Modified) and starts over when the server
// sends the whole file (200), cannot serve the range (416) or has a different file. A
// local file source continues from the same offset while its size and modification
// time are unchanged. The SHA-256 digest is computed as the bytes arrive (after the
// bytes already there); when a continued file does not match, it is fetched once more
// from the start. A failed transfer keeps the part file for the next attempt.
class PackDownloader {
public:
    // What the network thread may hold for the reader. When a transfer breaks, Qt's
    // network thread hands over no more than this and drops what else it has taken off
    // the connection (the next attempt fetches that again), so it holds what a fast
    // server sends ahead of a busy reader in one go: with 512 KiB, a 3 MiB archive cut
    // at 60 % on this machine's loopback kept 1.54 of the 1.89 MB sent. Larger buffers
    // gain no speed (the blocks are written and hashed faster than a school network
    // brings them) but pile up in that thread's heap whenever the reader is late: a
    // 200 MB download from loopback peaks at 32 MiB with 2 MiB, 22 MiB with 512 KiB.
    static constexpr qint64 kReadBufferSize = 2 * 1024 * 1024;

    // blockLimit bounds the wait for the response and for each block of the body.
    PackDownloader(HttpClient &client, std::chrono::milliseconds blockLimit);

    // Throws AssetPackException for a refused request (an HTTP status outside 200-299 or
    // a missing source file), PackRefusedError for an address that is not allowed,
    // HttpError/HttpTimeout for transport failures (DownloadTooSlow past the time
    // budget), PackFileError for write failures. Every byte received before a failure
    // stays in the part file.
    QCoro::Task<DownloadResult> download(DownloadRequest request, DownloadProgress progress);

    // The small record beside a part file that says what it is for.
    static QString recordPathOf(const QString &partPath);
    // Removes a part file and its record.
    static void discard(const QString &partPath);
    // Whether a download of the archive with this digest would continue the part file.
    static bool canContinue(const QString &partPath, const QString &sha256);

private:
    class TimeBudget;
    QCoro::Task<DownloadResult> _attempt(DownloadRequest request, DownloadProgress progress, bool mayResume,
                                         std::shared_ptr<const TimeBudget> budget);
    QCoro::Task<DownloadResult> _fromServer(DownloadRequest request, DownloadProgress progress,
                                            bool mayResume, std::shared_ptr<const TimeBudget> budget);
    QCoro::Task<DownloadResult> _fromFile(DownloadRequest request, DownloadProgress progress, bool mayResume);

    HttpClient &_client;
    const std::chrono::milliseconds _blockLimit;
};

} // namespace brimble
