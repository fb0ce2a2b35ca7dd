#pragma once

#include <QCoroTask>
#include <QJsonValue>
#include <QObject>

#include <chrono>
#include <optional>

namespace brimble {

// Asks the content server once per run whether a newer app version exists and, if
// so, shows the update notice once. Never fails outward and logs nothing.
class AppUpdateController {
public:
    AppUpdateController() = delete;

    // The version code of this build; a remote code must exceed it.
    static constexpr qint64 kAppVersionCode = 1;
    static constexpr std::chrono::milliseconds kCheckTimeLimit{10000};
    static constexpr auto kCheckUpdatePath = "/resource/brimbleeduction/api/check_update.php";
    static constexpr double kNoticeScrimOpacity = 0.45;

    // Shows the notice over the calling screen when the server reports a newer
    // version; completes at once when there is nothing to show, otherwise once the
    // notice is closed. The screen counts as shown while it exists.
    static QCoro::Task<> showUpdateNoticeIfNeeded(QObject *screen);

    // The server's version code, or none; sends at most one request per run.
    static QCoro::Task<std::optional<qint64>> checkRemoteVersion();

    static std::optional<qint64> _extractVersionCode(const QJsonValue &decoded);
    static std::optional<qint64> _parseVersionCode(const QJsonValue &value);
    // Decodes a response body that may hold any JSON value, a bare number or text
    // included; none when it is not JSON.
    static std::optional<QJsonValue> decodeBody(const QByteArray &body);

    static bool wasChecked() { return _checked; }
    static bool wasShown() { return _shown; }
    // Forgets the process state and sets the check's time limit (tests only).
    static void resetForTests(std::chrono::milliseconds checkTimeLimit = kCheckTimeLimit);

private:
    static inline bool _checked = false;
    static inline bool _shown = false;
    static inline std::chrono::milliseconds _checkTimeLimit = kCheckTimeLimit;
};

} // namespace brimble
