// libFuzzer target: whatever bytes a client sends on a connection. The content server,
// listening on loopback in this process, reads them (head, body, limits) and answers
// with its handlers; whatever they are, the answer is well formed HTTP, nothing outside
// its folders is served, and the tokens file stays within its bound.

#include "ContentServer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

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
    std::thread serving;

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
        // Every input arrives whole at once: what has not come soon will not come.
        limits.readTimeout = std::chrono::milliseconds(20);
        limits.writeStallLimit = std::chrono::milliseconds(2000);
        limits.registrationBurst = 1 << 30;
        limits.maxTokensFileBytes = tokensFileLimit;
        server = std::make_unique<ContentServer>(options, limits);
        if (!server->bind(QStringLiteral("127.0.0.1"), 0))
            std::abort();
        serving = std::thread([this] { server->run(); });
    }

    ~Fixture()
    {
        server->stop();
        serving.join();
    }

    // A connection to the server, or -1. A loaded machine may fail one attempt now and
    // then (a full listen queue, a reset); only a server that cannot be reached for two
    // seconds is a finding.
    int connect() const
    {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            const int fd = tryConnect();
            if (fd >= 0 || std::chrono::steady_clock::now() >= deadline)
                return fd;
            std::this_thread::sleep_for(10ms);
        }
    }

    int tryConnect() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The whole request fits in the socket's buffer (inputs are at most 64 KiB).
        const int bufferBytes = 256 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Fixture fixture;
    const int fd = fixture.connect();
    if (fd < 0)
        std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count <= 0)
            break;
        written += std::size_t(count);
    }
    // The sending side stays open (the HTTP library takes a half-closed connection for a
    // closed one); the server answers, or gives up on the rest of the request, and closes.
    QByteArray answer;
    char buffer[16384];
    ssize_t count = 0;
    while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, count);
    ::close(fd);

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
    // The registrations kept stay within the limit; the file (a journal) within twice it.
    if (QFileInfo(fixture.tokens).size() > 2 * tokensFileLimit)
        std::abort();
    return 0;
}
