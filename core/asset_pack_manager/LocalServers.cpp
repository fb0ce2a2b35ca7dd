#include "LocalServers.h"

#include "base/AppConfig.h"
#include "base/AppSettings.h"
#include "base/Async.h"
#include "base/Logging.h"
#include "base/Wakeup.h"

#include <QCoroSignal>

namespace brimble {

namespace {

// An announced name as it may appear in a line of a log or a terminal.
QString displayName(const QString &announced)
{
    // Cut first, then replaced one for one, so the length stays within the bound: "Lab\n2" becomes
    // "Lab?2". Format characters are included because they can reverse the direction of the text
    // around them.
    QString name = announced.left(LocalServers::kMaxNameLength);
    for (QChar &c : name) {
        if (c.isNonCharacter() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u'?';
    }
    return name.isEmpty() ? QStringLiteral("?") : name;
}

// A server's manifest below its base address, at the content server's own path.
QUrl manifestUrlOf(const QUrl &base)
{
    QUrl url = base;
    QString path = base.path();
    // "/school/" becomes "/school" before the manifest path is appended; a query or fragment of
    // the base address is dropped.
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QLatin1String(ManifestSource::kManifestPath));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

// An address carrying a user name or password is refused, as is one without a host.
bool isServerAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() &&
           (scheme == u"http" || scheme == u"https");
}

} // namespace

QString LocalServer::describe() const
{
    // Both values go into one arg call, so a "%2" inside an announced name stays plain text
    // instead of being filled with the address.
    return QStringLiteral("the school server \"%1\" (%2)").arg(name, addressForDisplay(baseUrl));
}

struct LocalServers::PendingFind {
    Wakeup done;
};

LocalServers::LocalServers(ManifestSource &manifests) : _manifests(manifests) {}

bool LocalServers::isEnabled() const
{
    return _discovery && settingFlag(kDiscoverServersSetting, true) &&
           (_manifests.checksSignatures() || settingFlag(kTrustLocalServersSetting, false));
}

QCoro::Task<> LocalServers::find()
{
    // When disabled, _found stays false, so a later call can still browse once the settings allow
    // it.
    if (_found || !isEnabled())
        co_return;
    // The local shared_ptr keeps the Wakeup alive while this caller waits, even after the browsing
    // call has reset _pending.
    if (const std::shared_ptr<PendingFind> pending = _pending) {
        co_await qCoro(&pending->done, &Wakeup::fired);
        co_return;
    }
    const auto pending = std::make_shared<PendingFind>();
    _pending = pending;
    try {
        co_await _find();
    } catch (const std::exception &e) {
        if (_logs)
            qCWarning(lcPacks).noquote()
                << QStringLiteral("Looking for school servers failed: %1").arg(QString::fromUtf8(e.what()));
    }
    // Also set after a failure, so a failed browse is not repeated. State is settled before the
    // wakeup fires, so that resumed callers find the search finished.
    _found = true;
    _pending.reset();
    pending->done.fire(); // resumes every caller that shares this browse
}

QCoro::Task<> LocalServers::_find()
{
    const std::vector<DiscoveredServer> found = co_await _discovery->browse(kBrowseTime);
    const LocalNetworks networks = _networks();
    std::vector<LocalServer> candidates;
    int refused = 0;
    for (const DiscoveredServer &server : found) {
        if (int(candidates.size()) >= kMaxServers)
            break;
        if (!isServerAddress(server.baseUrl))
            continue;
        // Asked only on the networks this machine is on: an announcement may not send
        // every classroom machine's requests elsewhere, nor to a service on its own
        // loopback.
        const QString problem = networks.problemWith(server.baseUrl, _manifests.url());
        if (!problem.isEmpty()) {
            if (++refused <= kMaxRefusalLines && _logs)
                qCInfo(lcPacks).noquote()
                    << QStringLiteral("Not using the server announced as \"%1\" at %2: %3")
                           .arg(displayName(server.name), addressForDisplay(server.baseUrl), problem);
            continue;
        }
        LocalServer candidate;
        candidate.name = displayName(server.name);
        candidate.baseUrl = server.baseUrl;
        candidates.push_back(std::move(candidate));
        // Asked below: plain http is allowed there from now on.
        _addresses.append(server.baseUrl);
    }
    if (refused > kMaxRefusalLines && _logs)
        qCInfo(lcPacks).noquote()
            << QStringLiteral("Not using %1 more announced servers either: their addresses are not on a "
                              "local network of this machine, or on its loopback")
                   .arg(refused - kMaxRefusalLines);
    // All at once (a task runs until its first wait), so that the bound is one time limit.
    std::vector<QCoro::Task<CheckedManifest>> fetches;
    for (const LocalServer &candidate : candidates)
        fetches.push_back(_manifests.fetchChecked(manifestUrlOf(candidate.baseUrl), kManifestTimeLimit));
    for (size_t i = 0; i < candidates.size(); ++i) {
        QString reason;
        try {
            candidates[i].checked = co_await std::move(fetches[i]);
        } catch (...) {
            reason = describeError(std::current_exception());
        }
        if (reason.isEmpty() && _qualifies(candidates[i].checked, &reason))
            _servers.push_back(std::move(candidates[i]));
        else if (_logs)
            qCInfo(lcPacks).noquote()
                << QStringLiteral("Not using %1: %2").arg(candidates[i].describe(), reason);
    }
    _addresses.clear();
    for (const LocalServer &server : _servers)
        _addresses.append(server.baseUrl);
}

// Writes a reason only when it returns false.
bool LocalServers::_qualifies(const CheckedManifest &checked, QString *reason) const
{
    if (checked.trust)
        return true;
    // With publisher keys only a signed manifest is ever used; fetchChecked refused the
    // others already, this keeps it so should the keys change.
    if (_manifests.checksSignatures()) {
        *reason = QStringLiteral("its manifest is not signed");
        return false;
    }
    if (!settingFlag(kTrustLocalServersSetting, false)) {
        *reason = QStringLiteral("its manifest is not signed, and trust_local_servers is off");
        return false;
    }
    return true;
}

const LocalServer *LocalServers::best() const
{
    // Points into _servers, so the result is valid only while that vector is unchanged.
    const LocalServer *best = nullptr;
    for (const LocalServer &server : _servers) {
        // A manifest may not go back behind the stored copy; its archives still serve.
        if (!_manifests.serialProblem(server.checked).isEmpty())
            continue;
        // Strictly greater keeps the first of equals: serials 7, 9, 9 choose the second server.
        if (!best || server.checked.serial > best->checked.serial)
            best = &server;
    }
    return best;
}

QList<ArchiveSource> LocalServers::archiveSources(const QString &packId, const QString &sha256) const
{
    QList<ArchiveSource> sources;
    for (const LocalServer &server : _servers) {
        const AssetPack *pack = server.checked.manifest.find(packId);
        // The digest is hexadecimal text, so its letter case does not matter.
        if (!pack || pack->sha256.compare(sha256, Qt::CaseInsensitive) != 0)
            continue;
        const QUrl named = server.checked.manifest.baseUri().resolved(QUrl(pack->url));
        std::optional<QUrl> url = named;
        // A manifest copied from elsewhere may name archives on its original host. Those are
        // looked for beside this server's manifest instead, and the result must again lie on this
        // server to be listed.
        if (!sameServer(named, server.baseUrl))
            url = besideManifest(server.checked.url, named);
        if (url && sameServer(*url, server.baseUrl))
            sources.append(ArchiveSource{*url, server.describe(), true});
    }
    return sources;
}

// Searches accepted servers only; isOwnAddress also matches candidates still being checked.
const LocalServer *LocalServers::serverOf(const QUrl &url) const
{
    for (const LocalServer &server : _servers) {
        if (sameServer(url, server.baseUrl))
            return &server;
    }
    return nullptr;
}

bool LocalServers::isOwnAddress(const QUrl &url) const
{
    if (!isServerAddress(url))
        return false;
    for (const QUrl &address : _addresses) {
        if (sameServer(url, address))
            return true;
    }
    return false;
}

} // namespace brimble
