/*
 * Turns the addresses of this machine's interfaces into a list of local subnets, then judges
 * announced server addresses against that list. Each interface address is matched with the private
 * and link-local ranges and kept as a subnet no wider than its range. An announced address passes
 * when it lies in one of those subnets, or on loopback at the configured server's address and
 * port. Both sides go through plainAddress first, so they are compared in one form. The verdict is
 * a text that says why not, and an empty one means yes.
 */
#include "LocalNetworks.h"

#include <QNetworkInterface>

#include <algorithm>

namespace brimble {

namespace {

// Where the machines of a school's own network are: the private ranges, and the
// link-local ones of a network without a DHCP server.
struct Range {
    QHostAddress network;
    int prefixLength;
};

const QList<Range> &localRanges()
{
    // No two of these ranges overlap, so an address matches one at most; fromInterfaces relies on
    // that when it stops at the first match.
    static const QList<Range> ranges{
        {QHostAddress(QStringLiteral("10.0.0.0")), 8},     {QHostAddress(QStringLiteral("172.16.0.0")), 12},
        {QHostAddress(QStringLiteral("192.168.0.0")), 16}, {QHostAddress(QStringLiteral("169.254.0.0")), 16},
        {QHostAddress(QStringLiteral("fc00::")), 7},       {QHostAddress(QStringLiteral("fe80::")), 10},
    };
    return ranges;
}

// The address without its scope, an IPv4 address written as IPv6 (::ffff:a.b.c.d) as
// the IPv4 address it is.
QHostAddress plainAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped)
            return QHostAddress(v4);
    }
    QHostAddress plain = address;
    // Without a scope, toString() gives a bare address to which fromInterfaces can add "/prefix".
    // A caller that needs the scope must read it before this call, as problemWith does.
    plain.setScopeId(QString());
    return plain;
}

bool isUnspecified(const QHostAddress &address)
{
    return address.isEqual(QHostAddress(QHostAddress::AnyIPv4)) ||
           address.isEqual(QHostAddress(QHostAddress::AnyIPv6));
}

bool isLinkLocalIPv6(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal();
}

int portOf(const QUrl &url)
{
    return url.port(url.scheme().compare(u"https", Qt::CaseInsensitive) == 0 ? 443 : 80);
}

// Whether a loopback address and port are the configured content server's.
bool isConfiguredServer(const QHostAddress &address, const QUrl &server, const QUrl &configured)
{
    if (!configured.isValid() || configured.isLocalFile() || configured.host().isEmpty() ||
        portOf(server) != portOf(configured))
        return false;
    if (configured.host().compare(u"localhost", Qt::CaseInsensitive) == 0)
        return address.isEqual(QHostAddress(QHostAddress::LocalHost)) ||
               address.isEqual(QHostAddress(QHostAddress::LocalHostIPv6));
    // Any other host must be a literal address. Names are not looked up, so a configured server
    // given by name admits no loopback address.
    QHostAddress configuredAddress;
    return configuredAddress.setAddress(configured.host()) &&
           plainAddress(configuredAddress).isEqual(address);
}

} // namespace

QList<InterfaceAddress> systemInterfaceAddresses()
{
    QList<InterfaceAddress> addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsUp))
            continue;
        const bool loopback = interface.flags().testFlag(QNetworkInterface::IsLoopBack);
        // An interface gives one entry per address, so one with both IPv4 and IPv6 appears several
        // times under the same name and index.
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries)
            addresses.append(
                {interface.name(), interface.index(), loopback, entry.ip(), entry.prefixLength()});
    }
    return addresses;
}

LocalNetworks LocalNetworks::fromInterfaces(const QList<InterfaceAddress> &interfaces)
{
    QList<LocalSubnet> subnets;
    for (const InterfaceAddress &interface : interfaces) {
        const QHostAddress address = plainAddress(interface.address);
        if (interface.loopback || address.isNull() || address.isLoopback() || isUnspecified(address))
            continue;
        const int bits = address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
        // An unknown (-1) or impossible length becomes the full 32 or 128 bits, a subnet of that
        // one address.
        const int prefix =
            interface.prefixLength < 0 || interface.prefixLength > bits ? bits : interface.prefixLength;
        for (const Range &range : localRanges()) {
            if (address.protocol() != range.network.protocol() ||
                !address.isInSubnet(range.network, range.prefixLength))
                continue;
            const auto subnet = QHostAddress::parseSubnet(
                address.toString() + u'/' + QString::number(std::max(prefix, range.prefixLength)));
            subnets.append({subnet.first, subnet.second, interface.interfaceName, interface.interfaceIndex});
            break;
        }
    }
    return LocalNetworks(std::move(subnets));
}

QString LocalNetworks::problemWith(const QUrl &server, const QUrl &configured) const
{
    QHostAddress announced;
    if (server.host().isEmpty() || !announced.setAddress(server.host()))
        return QStringLiteral("%1 is not an IP address").arg(server.host());
    // Read before plainAddress drops it; the link-local check below needs it.
    const QString scope = announced.scopeId();
    const QHostAddress address = plainAddress(announced);
    if (isUnspecified(address))
        return QStringLiteral("%1 is the unspecified address, which means this machine").arg(server.host());
    // Subnets come before the loopback test, so loopback addresses pass when the list was built
    // with them. Several interfaces can have the same fe80:: subnet, so a scope that does not fit
    // one moves on to the next instead of refusing.
    for (const LocalSubnet &subnet : _subnets) {
        if (address.protocol() != subnet.network.protocol() ||
            !address.isInSubnet(subnet.network, subnet.prefixLength))
            continue;
        // A link-local address means something on one link only: the one it names.
        if (isLinkLocalIPv6(address) && scope != subnet.interfaceName &&
            scope != QString::number(subnet.interfaceIndex))
            continue;
        return {};
    }
    if (address.isLoopback()) {
        if (isConfiguredServer(address, server, configured))
            return {};
        return QStringLiteral("%1 is this machine's own loopback address, and port %2 is not the configured "
                              "content server's")
            .arg(server.host())
            .arg(portOf(server));
    }
    // Reached when the scope is missing or fits no listed subnet that holds the address. IPv4
    // link-local addresses (169.254.x.x) get the general message below.
    if (isLinkLocalIPv6(address))
        return QStringLiteral("%1 is a link-local address %2")
            .arg(server.host(), scope.isEmpty() ? QStringLiteral("without its interface")
                                                : QStringLiteral("of no link this machine is on"));
    return QStringLiteral("%1 is not on a local network of this machine").arg(server.host());
}

} // namespace brimble
