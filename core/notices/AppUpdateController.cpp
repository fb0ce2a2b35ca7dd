#include "AppUpdateController.h"

#include "base/AppConfig.h"
#include "base/Http.h"
#include "notices/NoticesHttp.h"
#include "platform/Navigator.h"
#include "platform/PlatformServices.h"
#include "platform/Screens.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <cmath>
#include <limits>

namespace brimble {

namespace {

// An optional sign, then decimal digits or "0x" and hexadecimal digits; none when the
// text is anything else or does not fit in 64 bits.
std::optional<qint64> parseIntegerLiteral(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    int base = 10;
    if (text.size() > 2 && text.front() == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text = text.mid(2);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulate as a negative number so that the lowest qint64 still fits.
    qint64 value = 0;
    const qint64 lowest = std::numeric_limits<qint64>::min();
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        int digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (base == 16 && u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (base == 16 && u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else
            return std::nullopt;
        if (value < (lowest + digit) / base)
            return std::nullopt;
        value = value * base - digit;
    }
    if (negative)
        return value;
    if (value == lowest)
        return std::nullopt;
    return -value;
}

// Built outside the coroutine: g++ 12 mishandles initializer lists in coroutine frames.
FormFields versionForm()
{
    return FormFields{{QStringLiteral("version"), QString::number(AppUpdateController::kAppVersionCode)}};
}

} // namespace

QCoro::Task<> AppUpdateController::showUpdateNoticeIfNeeded(QObject *screen)
{
    QPointer<QObject> shownScreen(screen);
    if (_shown || !shownScreen)
        co_return;
    const std::optional<qint64> remote = co_await checkRemoteVersion();
    if (!remote || *remote <= kAppVersionCode || !shownScreen)
        co_return;
    try {
        Navigator &navigator = PlatformServices::instance().get<Navigator>();
        _shown = true;
        const std::shared_ptr<DialogHandle> dialog = navigator.showDialog(
            DialogRoute{screens::kAppUpdateNoticeSheet, {}, kNoticeScrimOpacity, true, false});
        co_await dialog->result();
    } catch (...) {
        // Nowhere to show the notice: it only informs, so the caller simply goes on.
    }
}

QCoro::Task<std::optional<qint64>> AppUpdateController::checkRemoteVersion()
{
    if (_checked)
        co_return std::nullopt;
    _checked = true;
    try {
        const HttpResponse response =
            co_await noticesHttpClient().postForm(contentServerUrl(QString::fromLatin1(kCheckUpdatePath)),
                                                  versionForm(), HttpHeaders(), _checkTimeLimit);
        if (response.status != 200)
            co_return std::nullopt;
        const std::optional<QJsonValue> decoded = decodeBody(response.body);
        if (!decoded)
            co_return std::nullopt;
        co_return _extractVersionCode(*decoded);
    } catch (...) {
        // No network, a time-out: the notice simply does not appear.
    }
    co_return std::nullopt;
}

std::optional<QJsonValue> AppUpdateController::decodeBody(const QByteArray &body)
{
    // QJsonDocument only takes an object or an array at the top, so wrap the body in
    // a list and require exactly one element.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson('[' + body + ']', &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return std::nullopt;
    return document.array().first();
}

std::optional<qint64> AppUpdateController::_extractVersionCode(const QJsonValue &decoded)
{
    if (decoded.isObject()) {
        const QJsonObject object = decoded.toObject();
        static constexpr const char *kKeys[] = {"version", "version_code", "versionCode", "latest_version"};
        for (const char *key : kKeys) {
            if (const auto code = _parseVersionCode(object.value(QLatin1String(key))))
                return code;
        }
    }
    return _parseVersionCode(decoded);
}

std::optional<qint64> AppUpdateController::_parseVersionCode(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
    case QJsonValue::Object:
    case QJsonValue::Array:
        return std::nullopt;
    case QJsonValue::Double: {
        // Whole numbers keep all 64 bits; others are cut toward zero.
        const QVariant variant = value.toVariant();
        if (variant.typeId() == QMetaType::LongLong)
            return variant.toLongLong();
        const double number = std::trunc(value.toDouble());
        if (!std::isfinite(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0)
            return std::nullopt;
        return qint64(number);
    }
    case QJsonValue::Bool:
        return std::nullopt; // "true" and "false" are no integer literals
    case QJsonValue::String:
        return parseIntegerLiteral(QStringView(value.toString()).trimmed());
    }
    return std::nullopt;
}

void AppUpdateController::resetForTests(std::chrono::milliseconds checkTimeLimit)
{
    _checked = false;
    _shown = false;
    _checkTimeLimit = checkTimeLimit;
}

} // namespace brimble
