#pragma once

#include <httplib.h>

#include <QByteArray>

#include <functional>
#include <mutex>
#include <set>

namespace brimble::content_server {

// Bounds on a request's head as a whole; the library bounds each line of it alone and
// takes any number of lines, each kept in memory.
struct HeadLimits {
    int maxFields = 100;
    qint64 maxBytes = 16 * 1024; // the request line and the header fields, line ends included
};

// How a head past its bounds was answered, for the request log.
struct HeadRefusal {
    int status = 0; // 431, or 414 when the request line alone passes the size bound
    QByteArray peer;
    qint64 bodyBytes = 0; // of the answer, as sent
};

// The HTTP library's server, with the socket layer of its connections in our hands: a
// request's head is counted as the library reads it, and one past its bounds is answered
// 431 (or 414) with a short text that names the bound, without the rest being read
// into memory; and the connections being served are known, so that they can be ended
// when the server stops. Each connection serves the library's keep-alive count of
// requests (one here), with the library's time-outs.
class HttpServer final : public httplib::Server {
public:
    using RefusalLog = std::function<void(const HeadRefusal &refusal)>;

    // `logRefusal` runs on the connection's thread once a refused head is answered.
    HttpServer(HeadLimits limits, RefusalLog logRefusal);

    // From any thread: ends every connection being served (their clients see them cut
    // short). For after stop(), once they had their time to finish.
    void closeConnections();

    // The socket of the connection that the calling thread serves; INVALID_SOCKET on a
    // thread that serves none. Open for as long as that connection's answer is written.
    static socket_t servingSocket();

private:
    class CountedStream;

    bool process_and_close_socket(socket_t sock) override;
    // Answers a head past its bounds, and lets the client see the answer.
    void refuseHead(const CountedStream &stream, int status) const;
    // Waits for the next request to begin, within the keep-alive time-out.
    bool awaitRequest(socket_t sock) const;

    const HeadLimits _limits;
    const RefusalLog _logRefusal;
    std::mutex _mutex;
    std::set<socket_t> _open;
};

} // namespace brimble::content_server
