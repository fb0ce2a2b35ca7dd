#pragma once

#include "base/Clock.h"
#include "notices/NoticeTrust.h"
#include "platform/MessagingClient.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace brimble {

class AssetPackManager;

// Who this machine is, as its registration and its reports tell the school's server.
struct DeviceIdentity {
    QString deviceName;
    QString userName;
    QString className; // empty: none
};

// One installed pack as a report tells it.
struct PackReport {
    QString id;
    qint64 version = 0;
    std::optional<bool> current; // against the manifest in use; unknown without one
};

// What a report says about the lessons: the manifest in use and the installed packs.
struct ContentReport {
    std::optional<qint64> manifestSerial; // of a signed manifest
    QString manifestSource;               // where it came from, as adults are told; empty: none in use
    QList<PackReport> packs;
};

// The manifest in use and the installed packs of a pack manager. Waits for the manifest
// when it is still being loaded; without one, the packs' currency is unknown.
QCoro::Task<ContentReport> contentReportOf(AssetPackManager &manager);

// Tells the school's server how this machine stands, so that a teacher sees every
// machine: right after each successful registration of the push token, and then about
// once an hour while the app runs. The report goes, as JSON, to the server the push
// token is registered with; a failure is written to brimble.notices once for each kind
// (until a report gets through again) and never reaches the child. A server that does
// not know the token has it registered again; one that asks for a pause (429) gets it.
class DeviceReporter : public QObject {
    Q_OBJECT
public:
    static constexpr auto kDeviceReportPath = "/resource/brimbleeduction/api/device_report";
    // The longest pause a server may ask for with Retry-After.
    static constexpr std::chrono::milliseconds kMaxRetryAfter{60 * 60 * 1000};

    struct Options {
        std::chrono::milliseconds interval{60 * 60 * 1000};
        std::chrono::milliseconds timeLimit{15000};
    };
    // Where a report's parts come from; each may be left empty (then: the app's pack
    // manager, and the messaging client of the platform services).
    struct Sources {
        std::function<QCoro::Task<ContentReport>()> content;
        std::function<std::optional<ShownNotice>()> lastNotice;
        // Registers the token again (the server does not know it); completes when the
        // registration has succeeded or failed, and a success reports again by itself.
        std::function<QCoro::Task<>(QString token)> registerAgain;
    };

    explicit DeviceReporter(QObject *parent = nullptr);
    DeviceReporter(Options options, Sources sources, QObject *parent = nullptr);

    // The token was registered with `server`: report now, and from now on every interval.
    void registered(QString token, DeviceIdentity identity, NoticeServer server);
    // Stops reporting (the app quits).
    void stop();

    // The report as it is sent (tests).
    QCoro::Task<QJsonObject> reportBody();
    // Reports sent so far that the server took (tests and diagnostics).
    int reportsTaken() const { return _taken; }

signals:
    // After each attempt, taken or not (tests).
    void reportFinished(bool taken);

private:
    static QCoro::Task<> _report(QPointer<DeviceReporter> self, quint64 generation);
    void scheduleNext(std::chrono::milliseconds after);
    // Writes one line for this kind of failure unless one was written since the last
    // report got through.
    void logOnce(const QString &kind, const QString &line);

    Options _options;
    Sources _sources;
    QString _token;
    DeviceIdentity _identity;
    NoticeServer _server;
    bool _started = false;
    bool _reporting = false;
    bool _reportAgain = false; // registered() while a report was under way
    quint64 _generation = 0;
    int _taken = 0;
    bool _registeredAgain = false; // since the last report taken
    std::chrono::milliseconds _throttlePause{0};
    ClockTimer _timer;
    QSet<QString> _loggedKinds;
};

} // namespace brimble
