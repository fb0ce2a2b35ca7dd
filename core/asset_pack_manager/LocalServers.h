#pragma once

#include "LocalNetworks.h"
#include "ManifestSource.h"
#include "platform/ServerDiscovery.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace brimble {

// A content server found on the local network whose manifest may be used.
struct LocalServer {
    QString name; // as announced, with control characters replaced and its length bounded
    QUrl baseUrl;
    CheckedManifest checked;
    // "the school server "NAME" (URL)"
    QString describe() const;
};

// One place an archive may be fetched from, with how adults are told of it.
struct ArchiveSource {
    QUrl url;
    QString from;       // "the school server "NAME" (URL)", "the content server (URL)"
    bool local = false; // a server on the local network
};

// The content servers announced on the local network (a teacher's laptop, a school's
// server), looked for once per run and only when needed: when the content server cannot
// serve the manifest, or before an archive is downloaded. A server is used only when its
// manifest qualifies: signed by a publisher key or, on a machine without publisher keys whose settings say
// trust_local_servers, unsigned. Its archives are still checked against the digest of
// the manifest in use, so a server found here can slow a machine down but never change
// what it installs. Only servers announced on the local networks this machine is on are
// asked (see LocalNetworks): an announcement cannot point the classroom's machines at
// another network, or at a service on their own loopback.
class LocalServers {
public:
    // How long a browse waits for announcements, and the bound on each server's manifest.
    static constexpr std::chrono::milliseconds kBrowseTime{2500};
    static constexpr std::chrono::milliseconds kManifestTimeLimit{5000};
    // Servers looked at per browse; the others are ignored.
    static constexpr int kMaxServers = 16;
    static constexpr qsizetype kMaxNameLength = 63;
    // Refused announcements named in the log per browse; the others are counted.
    static constexpr int kMaxRefusalLines = 4;

    explicit LocalServers(ManifestSource &manifests);

    // Where to look; null (the default): nowhere.
    void setDiscovery(ServerDiscovery *discovery) { _discovery = discovery; }
    void setLogs(bool enabled) { _logs = enabled; }
    // The local networks, read at each browse; by default this machine's interfaces'
    // (tests give their own).
    using NetworksFunction = std::function<LocalNetworks()>;
    void setNetworks(NetworksFunction networks) { _networks = std::move(networks); }
    // A discovery is set, the setting discover_servers is on, and what such a server
    // serves can be trusted (publisher keys are set, or trust_local_servers is on).
    bool isEnabled() const;
    // Browses (at most once per run; concurrent callers share it) and reads the manifest
    // of each server found. Never throws; completes within the browse time and the
    // manifest time limit.
    QCoro::Task<> find();
    // The servers whose manifest qualifies, in the order they were found.
    const std::vector<LocalServer> &servers() const { return _servers; }
    // The one whose manifest serves when the content server cannot: the highest serial,
    // then the first found, of those not behind the stored copy; null when none qualifies.
    const LocalServer *best() const;
    // Where the servers hold the archive of a pack with this digest: each server whose
    // manifest lists the same pack with the same digest, at the address its manifest
    // names on that server, or else under the archive's file name beside its manifest.
    QList<ArchiveSource> archiveSources(const QString &packId, const QString &sha256) const;
    // The server in use that the address lies on, or null.
    const LocalServer *serverOf(const QUrl &url) const;
    // Whether the address lies on a server being looked at or in use (scheme, host and
    // port): plain http is allowed there.
    bool isOwnAddress(const QUrl &url) const;

private:
    struct PendingFind;
    QCoro::Task<> _find();
    bool _qualifies(const CheckedManifest &checked, QString *reason) const;

    ManifestSource &_manifests;
    ServerDiscovery *_discovery = nullptr;
    NetworksFunction _networks = [] { return LocalNetworks::ofThisMachine(); };
    bool _logs = true;
    bool _found = false;
    std::shared_ptr<PendingFind> _pending;
    QList<QUrl> _addresses;
    std::vector<LocalServer> _servers;
};

} // namespace brimble
