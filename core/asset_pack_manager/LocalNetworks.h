#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>

namespace brimble {

// One address of one of this machine's network interfaces, with its prefix length.
struct InterfaceAddress {
    QString interfaceName;
    int interfaceIndex = 0;
    bool loopback = false; // the interface is the loopback one
    QHostAddress address;  // an IPv6 link-local one carries its interface as scope
    int prefixLength = -1; // -1: unknown (only the address itself then counts)
};

// The addresses of this machine's interfaces that are up.
QList<InterfaceAddress> systemInterfaceAddresses();

// A subnet where servers announced on the local network may be asked.
struct LocalSubnet {
    QHostAddress network;
    int prefixLength = 0;
    QString interfaceName; // a link-local IPv6 address must name this interface
    int interfaceIndex = 0;
};

// The local networks this machine is on, as far as announced servers go: an
// announcement is only a hint, and a server found that way is asked only on these
// networks, never elsewhere (another network, the internet) nor on this machine's own
// loopback, where other services listen (unless that is where the configured content
// server is).
class LocalNetworks {
public:
    // The private (10/8, 172.16/12, 192.168/16, fc00::/7) and link-local (169.254/16,
    // fe80::/10) subnets of the interfaces other than loopback; a subnet wider than its
    // range is narrowed to it.
    static LocalNetworks fromInterfaces(const QList<InterfaceAddress> &interfaces);
    static LocalNetworks ofThisMachine() { return fromInterfaces(systemInterfaceAddresses()); }

    LocalNetworks() = default;
    // Exactly these subnets (tests give loopback aliases as a classroom's network).
    explicit LocalNetworks(QList<LocalSubnet> subnets) : _subnets(std::move(subnets)) {}

    const QList<LocalSubnet> &subnets() const { return _subnets; }

    // Why a server announced at `server` (its scheme, address and port) may not be
    // asked, for adults; empty when it may. `configured` is the configured content
    // server: this machine's loopback is allowed at its address and port alone.
    QString problemWith(const QUrl &server, const QUrl &configured) const;

private:
    QList<LocalSubnet> _subnets;
};

} // namespace brimble
