/*
 * Gathers the installed packs, the manifest in use and the last shown notice into one JSON object
 * and posts it to the server the push token was registered with. registered() stores the token,
 * identity and server and starts a round; _report() runs that round and, at its end, arms the
 * timer whose timeout starts the next. _reporting keeps two rounds from overlapping, and
 * _generation tells a finishing round whether it may still schedule anything. The reporter can be
 * destroyed while a round waits, so the coroutines hold it through a QPointer and test that before
 * touching members again.
 */
#include "DeviceReport.h"

#include "asset_pack_manager/AssetPackManager.h"
#include "base/AppConfig.h"
#include "base/Async.h"
#include "base/DebugLog.h"
#include "base/Http.h"
#include "base/Logging.h"
#include "notices/NoticesHttp.h"
#include "platform/PlatformServices.h"

#include <QJsonArray>
#include <QJsonDocument>

#ifndef BRIMBLE_VERSION
#error "the build defines the app's version"
#endif

namespace brimble {

namespace {

// What is read of the server's answer.
constexpr qint64 kMaxAnswerBytes = 64 * 1024;

HttpHeaders jsonAcceptHeader()
{
    return HttpHeaders{{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};
}

// A notice's id as a number where it is one (the server's ids are), else as sent.
QJsonValue noticeIdValue(const QString &id)
{
    // The whole text must be a number that fits in 64 bits: "42" is sent as 42, "a42" and an empty
    // id stay text. Leading zeros are lost, so "007" is sent as 7.
    bool isNumber = false;
    const qint64 number = id.toLongLong(&isNumber);
    return isNumber ? QJsonValue(number) : QJsonValue(id);
}

QString describeAnswer(const HttpResponse &response)
{
    // A body that is no JSON object, or has no text under "error", gives an empty string here, and
    // then only the status is told. The server's text is cut to 100 characters to keep the log
    // line short.
    const QString error =
        QJsonDocument::fromJson(response.body).object().value(QStringLiteral("error")).toString();
    return error.isEmpty() ? QStringLiteral("HTTP %1").arg(response.status)
                           : QStringLiteral("HTTP %1 (%2)").arg(response.status).arg(error.left(100));
}

} // namespace

QCoro::Task<ContentReport> contentReportOf(AssetPackManager &manager)
{
    ContentReport report;
    // Holds a copy, not the manager's pointer, because the coroutine waits several times below and
    // every pack must be compared with the same manifest.
    std::optional<AssetPackManifest> manifest;
    if (const AssetPackManifest *loaded = manager.manifests().loaded()) {
        manifest = *loaded;
    } else {
        // Still being loaded at start-up: the report waits for it (sharing that load).
        try {
            // A failed load is swallowed: the report then still lists the packs, with no manifest
            // source and their currency unknown.
            manifest = co_await manager.loadManifest();
        } catch (...) {
        }
    }
    if (manifest) {
        report.manifestSource = manager.describeManifestOrigin();
        if (const std::optional<ManifestTrust> trust = manager.manifestTrust())
            report.manifestSerial = trust->serial;
    }
    for (const QString &id : manager.installedPackIds()) {
        const std::optional<qint64> version = co_await manager.installedVersion(id);
        if (!version)
            continue; // a folder without a recorded version is not an installed pack
        PackReport pack{id, *version, std::nullopt};
        if (manifest) {
            const AssetPack *listed = manifest->find(id);
            // A pack the manifest does not list counts as not current, without asking the manager.
            // Without a manifest this line is skipped and the value stays empty, which is sent as
            // null rather than false.
            pack.current = listed && co_await manager.isCurrent(id, *listed);
        }
        report.packs.append(pack);
    }
    co_return report;
}

DeviceReporter::DeviceReporter(QObject *parent) : DeviceReporter(Options{}, Sources{}, parent) {}

DeviceReporter::DeviceReporter(Options options, Sources sources, QObject *parent)
    : QObject(parent), _options(options), _sources(std::move(sources)),
      _server(NoticeServer::configuredServer())
{
    connect(&_timer, &ClockTimer::timeout, this, [this] {
        // Each round may have the token registered again once.
        _registeredAgain = false;
        spawn(_report(this, ++_generation));
    });
}

void DeviceReporter::registered(QString token, DeviceIdentity identity, NoticeServer server)
{
    _token = std::move(token);
    _identity = std::move(identity);
    _server = std::move(server);
    _started = true;
    // The running round copied the old token and server, so it is left to finish and starts
    // another at its end. _generation must not change here: the round would see a different number
    // and return before it looks at _reportAgain.
    if (_reporting) {
        _reportAgain = true;
        return;
    }
    // A timer still pending from the last round would otherwise start one more beside this one.
    _timer.stop();
    spawn(_report(this, ++_generation));
}

void DeviceReporter::stop()
{
    _started = false;
    _timer.stop();
    // A round under way is not cancelled; the changed number makes it end without arming the
    // timer.
    ++_generation;
}

void DeviceReporter::scheduleNext(std::chrono::milliseconds after)
{
    if (_started)
        _timer.start(std::max(after, std::chrono::milliseconds(1)));
}

void DeviceReporter::logOnce(const QString &kind, const QString &line)
{
    // Only the kind counts, not the text: an HTTP 500 followed by an HTTP 503 are both "status",
    // so just the first is written.
    if (_loggedKinds.contains(kind))
        return;
    _loggedKinds.insert(kind);
    qCWarning(lcNotices).noquote() << line;
}

QCoro::Task<QJsonObject> DeviceReporter::reportBody()
{
    QPointer<DeviceReporter> self(this);
    ContentReport content;
    try {
        if (_sources.content)
            content = co_await _sources.content();
        else
            content = co_await contentReportOf(AssetPackManager::instance());
    } catch (...) {
        // content keeps its empty defaults, so the report still goes out, with a null serial and
        // no packs.
        if (self)
            logOnce(QStringLiteral("content"),
                    QStringLiteral("The device report says nothing of the lessons: ") +
                        describeError(std::current_exception()));
    }
    // Destroyed during the wait: _token and _identity are gone, and the caller drops this empty
    // object after its own test.
    if (!self)
        co_return QJsonObject();
    std::optional<ShownNotice> lastNotice;
    if (_sources.lastNotice) {
        lastNotice = _sources.lastNotice();
    } else if (const MessagingClient *messaging = PlatformServices::instance().find<MessagingClient>()) {
        lastNotice = messaging->lastShownNotice();
    }

    QJsonArray packs;
    for (const PackReport &pack : std::as_const(content.packs)) {
        packs.append(QJsonObject{{QStringLiteral("id"), pack.id},
                                 {QStringLiteral("version"), pack.version},
                                 {QStringLiteral("current"),
                                  pack.current ? QJsonValue(*pack.current) : QJsonValue(QJsonValue::Null)}});
    }
    QJsonObject manifest{{QStringLiteral("serial"), content.manifestSerial
                                                        ? QJsonValue(*content.manifestSerial)
                                                        : QJsonValue(QJsonValue::Null)},
                         {QStringLiteral("source"), content.manifestSource}};
    QJsonValue notice(QJsonValue::Null);
    if (lastNotice)
        notice = QJsonObject{{QStringLiteral("id"), noticeIdValue(lastNotice->id)},
                             {QStringLiteral("shown_at"), lastNotice->shownAt.toUTC().toString(Qt::ISODate)}};
    co_return QJsonObject{{QStringLiteral("token"), _token},
                          {QStringLiteral("app_version"), QStringLiteral(BRIMBLE_VERSION)},
                          {QStringLiteral("class"), _identity.className},
                          {QStringLiteral("device_name"), _identity.deviceName},
                          {QStringLiteral("user_name"), _identity.userName},
                          {QStringLiteral("manifest"), manifest},
                          {QStringLiteral("packs"), packs},
                          {QStringLiteral("last_notice"), notice}};
}

// Static, with the reporter passed as a QPointer, so that the coroutine can outlive the object and
// notice it.
QCoro::Task<> DeviceReporter::_report(QPointer<DeviceReporter> self, quint64 generation)
{
    if (!self || !self->_started || self->_reporting)
        co_return;
    self->_reporting = true;
    self->_reportAgain = false;
    const QString token = self->_token;
    const NoticeServer server = self->_server;
    const QJsonObject body = co_await self->reportBody();
    if (!self)
        co_return;
    const QUrl url = server.urlOf(QString::fromLatin1(kDeviceReportPath));
    std::chrono::milliseconds next = self->_options.interval;
    bool taken = false;
    bool registerAgain = false;
    // The report carries the push token: it goes only where the token may.
    const QString refusal = server.configured
                                ? (isAllowedServerAddress(url) ? QString() : allowedServersText())
                                : NoticeTrust(server, configuredNoticeKeys()).refusal();
    if (!refusal.isEmpty()) {
        self->logOnce(
            QStringLiteral("address"),
            QStringLiteral("No device report is sent to %1: %2").arg(addressForDisplay(url), refusal));
    } else {
        try {
            const HttpResponse response = co_await noticesHttpClient().postJson(
                url, QJsonDocument(body).toJson(QJsonDocument::Compact), jsonAcceptHeader(),
                self->_options.timeLimit, kMaxAnswerBytes);
            if (!self)
                co_return;
            // A 404 whose body does not name unknown_token, such as a plain error page, leads to
            // the general refusal below and does not cause a new registration.
            const QString error =
                QJsonDocument::fromJson(response.body).object().value(QStringLiteral("error")).toString();
            if (response.status >= 200 && response.status <= 299) {
                taken = true;
            } else if (response.status == 404 && error == QLatin1String("unknown_token")) {
                self->logOnce(QStringLiteral("unknown_token"),
                              QStringLiteral("The device report was refused by %1: the server does not "
                                             "know this installation's push token; registering it again")
                                  .arg(server.describe()));
                // Registering again leads to a new report at once. If that is refused the same
                // way, the flag is already set and the next try waits for the timer; otherwise the
                // two steps could chase each other without a pause.
                registerAgain = !self->_registeredAgain;
            } else if (response.status == 429) {
                // The pause the server asks for, growing while it keeps asking.
                const std::chrono::milliseconds asked =
                    retryAfterSeconds(response.retryAfter).value_or(std::chrono::seconds(60));
                // The pause is the larger of what the server asks and twice the last one, up to an
                // hour. With 60 s asked each time, successive refusals wait 60, 120, 240 s and so
                // on; the seventh would reach 3840 s and is held to 3600. Only a report that is
                // taken resets it.
                self->_throttlePause = std::min(std::max(asked, self->_throttlePause * 2), kMaxRetryAfter);
                next = self->_throttlePause;
                self->logOnce(QStringLiteral("429"),
                              QStringLiteral("The device report was refused by %1 for now (HTTP 429); "
                                             "trying again in %2 s")
                                  .arg(server.describe())
                                  .arg(std::chrono::duration_cast<std::chrono::seconds>(next).count()));
            } else {
                self->logOnce(QStringLiteral("status"),
                              QStringLiteral("The device report was refused by %1: %2")
                                  .arg(server.describe(), describeAnswer(response)));
            }
        } catch (...) {
            if (!self)
                co_return;
            self->logOnce(QStringLiteral("transport"),
                          QStringLiteral("The device report could not be sent to %1: %2")
                              .arg(server.describe(), describeError(std::current_exception())));
        }
    }
    // Cleared before the signal, so that a slot calling registered() starts its round directly
    // instead of only leaving a request for one.
    self->_reporting = false;
    if (taken) {
        ++self->_taken;
        self->_loggedKinds.clear();
        self->_throttlePause = {};
        self->_registeredAgain = false;
    }
    emit self->reportFinished(taken);
    // A slot of reportFinished may have destroyed the reporter, stopped it or started a round, so
    // both are tested again here.
    if (!self || generation != self->_generation)
        co_return; // stopped, or a newer round is under way
    // A registration that came in meanwhile replaces what this round learned: neither its pause
    // nor its wish to register the old token again is followed.
    if (self->_reportAgain) {
        spawn(_report(self, ++self->_generation));
        co_return;
    }
    // Armed before registering again, so that the next report stays due even if the registration
    // fails. If it succeeds, registered() stops this timer and reports at once.
    self->scheduleNext(next);
    if (registerAgain && self->_sources.registerAgain) {
        // Set before the wait, because the report that follows a successful registration may run
        // during it and reads this flag.
        self->_registeredAgain = true;
        co_await self->_sources.registerAgain(token);
    }
}

} // namespace brimble
