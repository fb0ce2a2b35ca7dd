#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <vector>

namespace brimble {

// A content server announced on the local network (DNS-SD "_brimble-content._tcp").
// Nothing about it is trusted: what it serves is checked like anything else.
struct DiscoveredServer {
    QString name;                 // the announced instance name, as announced
    QUrl baseUrl;                 // http://ADDRESS:PORT/PATH/ (PATH from the TXT record "path")
    std::optional<qint64> serial; // the TXT record "serial", when present and a number
};

// Browses the local network for content servers. A missing or silent discovery daemon
// is not an error: a browse completes with what it found (perhaps nothing) within its
// bound, and says why once in the log.
class ServerDiscovery {
public:
    virtual ~ServerDiscovery() = default;
    // The servers found and resolved within `within`, in the order they were found.
    virtual QCoro::Task<std::vector<DiscoveredServer>> browse(std::chrono::milliseconds within) = 0;
};

} // namespace brimble
