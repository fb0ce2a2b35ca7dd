// libFuzzer target: whatever bytes a client sends on a connection. The content server
// reads them as it reads a socket (head, body, limits) and answers with its handlers;
// whatever they are, the answer is well formed HTTP, nothing outside its folders is
// served, and the tokens file stays within its limit.

#include "ContentServer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace brimble::content_server;

namespace {

constexpr QByteArrayView secretMarker = "SECRET-OUTSIDE-THE-ROOTS";
constexpr qint64 tokensFileLimit = 16 * 1024;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::abort();
}

struct Fixture {
    QTemporaryDir dir;
    QString tokens;
    std::unique_ptr<ContentServer> server;

    Fixture()
    {
        const QString root = dir.filePath(QStringLiteral("root"));
        writeFile(root + QStringLiteral("/manifest.json"), R"({"packs":{}})");
        writeFile(root + QStringLiteral("/songs-1.zip"), QByteArray(3000, 'z'));
        writeFile(dir.filePath(QStringLiteral("media/clip.mp4")), QByteArray(1000, 'm'));
        writeFile(dir.filePath(QStringLiteral("outside/secret.txt")), secretMarker.toByteArray());
        QFile::link(dir.filePath(QStringLiteral("outside")), root + QStringLiteral("/out"));
        tokens = dir.filePath(QStringLiteral("tokens.jsonl"));
        ServerOptions options;
        options.packRoot = root;
        options.mediaRoot = dir.filePath(QStringLiteral("media"));
        options.tokensFile = tokens;
        options.log = [](QByteArrayView) {};
        ServerLimits limits;
        // Every input arrives whole and then ends; nothing needs to wait long.
        limits.headDeadline = std::chrono::milliseconds(2000);
        limits.bodyDeadline = std::chrono::milliseconds(2000);
        limits.writeStallLimit = std::chrono::milliseconds(2000);
        limits.registrationBurst = 1 << 30;
        limits.maxTokensFileBytes = tokensFileLimit;
        server = std::make_unique<ContentServer>(options, limits);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Fixture fixture;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    // The whole request fits in the pair's buffer (inputs are at most 64 KiB).
    const int bufferBytes = 256 * 1024;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::send(ends[0], data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count <= 0)
            break;
        written += std::size_t(count);
    }
    ::shutdown(ends[0], SHUT_WR);

    fixture.server->serveConnection(ends[1]); // closes its end

    QByteArray answer;
    char buffer[16384];
    ssize_t count = 0;
    while ((count = ::recv(ends[0], buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, count);
    ::close(ends[0]);

    if (!answer.isEmpty()) {
        // "HTTP/1.1 NNN ", possibly after a "100 Continue" interim answer.
        if (!answer.startsWith("HTTP/1.1 ") || answer.size() < 13 || answer[12] != ' ')
            std::abort();
        for (int i = 9; i < 12; ++i) {
            if (answer[i] < '0' || answer[i] > '9')
                std::abort();
        }
        if (answer.contains(secretMarker))
            std::abort();
    }
    if (QFileInfo(fixture.tokens).size() > tokensFileLimit)
        std::abort();
    return 0;
}
