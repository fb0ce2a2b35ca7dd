#pragma once

#include "platform/ServerDiscovery.h"

#include <QString>

namespace brimble {

// What one browse found, and why it could not look when it could not.
struct BrowseOutcome {
    std::vector<DiscoveredServer> servers; // in the order they were found
    QString problem; // empty when Avahi answered; else why (no daemon, no bus, no answer)
};

// Finds content servers ("_brimble-content._tcp") through the Avahi daemon on the
// system bus. Every call to the daemon is asynchronous and bounded by the browse's
// time; a missing or silent daemon ends the browse with what it has, and the first such
// problem of the process is logged once (category brimble.discovery).
//
// Each service is resolved to its IPv4 address; a service seen on several interfaces
// or protocols is listed once; at most kMaxDiscoveredServices are taken. A browse ends
// early once Avahi has reported everything it knows for now and all of it is resolved.
class AvahiServerDiscovery : public ServerDiscovery {
public:
    AvahiServerDiscovery() = default;

    QCoro::Task<std::vector<DiscoveredServer>> browse(std::chrono::milliseconds within) override;

    // The same browse, with the reason when Avahi could not be asked.
    static QCoro::Task<BrowseOutcome> browseWithOutcome(std::chrono::milliseconds within);
};

} // namespace brimble
