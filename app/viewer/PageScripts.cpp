#include "PageScripts.h"

#include "base/ResourceText.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace brimble {

namespace {

// The scripts and style sheets are files of their own (viewer/scripts), compiled in.
QString pageScript(const char *name)
{
    return resourceScript(QStringLiteral(":/brimble/viewer/") + QLatin1String(name));
}

QString pageStyleSheet(const char *name)
{
    return resourceText(QStringLiteral(":/brimble/viewer/") + QLatin1String(name));
}

} // namespace

QString jsStringLiteral(const QString &text)
{
    // A JSON string is a valid JavaScript string literal; U+2028/U+2029 are escaped by
    // Qt's writer as well.
    QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString learningLayoutStyleSheet()
{
    return pageStyleSheet("learning-layout.css");
}

QString learningLayoutScript()
{
    // %1 is the style element's id, %2 the style sheet.
    return pageScript("learning-layout.js")
        .arg(jsStringLiteral(QString::fromLatin1(kLearningLayoutStyleId)),
             jsStringLiteral(learningLayoutStyleSheet()));
}

QString autoplayScript()
{
    return pageScript("autoplay.js");
}

// Every error is discarded: silencing must go as far as it can on any page.
QString muteScript()
{
    return pageScript("mute.js");
}

QString playerMuteScript()
{
    return pageScript("player-mute.js");
}

QString _htmlEscape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1String("&amp;");
            break;
        case u'"':
            out += QLatin1String("&quot;");
            break;
        case u'\'':
            out += QLatin1String("&#39;");
            break;
        case u'<':
            out += QLatin1String("&lt;");
            break;
        case u'>':
            out += QLatin1String("&gt;");
            break;
        case u'/':
            out += QLatin1String("&#47;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString _playerHtml(const QString &videoUrl, const QString &thumbnailUrl,
                    std::chrono::milliseconds loadingTimeout, bool awaitingFile)
{
    const QString video = _htmlEscape(videoUrl);
    const QString thumbnail = _htmlEscape(thumbnailUrl);
    const QString shellPicture =
        thumbnailUrl.isEmpty()
            ? QStringLiteral("<div class=\"thumbnail-fallback\"></div>")
            : QStringLiteral("<img class=\"thumbnail\" src=\"%1\" alt=\"\">").arg(thumbnail);

    QString html;
    html += QLatin1String(
        "<!DOCTYPE html>\n<html>\n<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n"
        "<meta name=\"referrer\" content=\"origin\">\n"
        "<style>\n");
    html += pageStyleSheet("player.css");
    html += QLatin1String("</style>\n</head>\n<body>\n");
    html += QStringLiteral("<video id=\"player\" src=\"%1\" poster=\"%2\" controls "
                           "controlsList=\"nodownload noremoteplayback\" autoplay playsinline "
                           "disablepictureinpicture></video>\n")
                .arg(video, thumbnail);
    html += QStringLiteral("<div class=\"loading-shell\" id=\"loadingShell\">%1"
                           "<div class=\"loader\" aria-label=\"Loading video\"></div>%2</div>\n")
                .arg(shellPicture, awaitingFile ? QStringLiteral("<div class=\"loading-progress\" "
                                                                 "id=\"loadingProgress\"></div>")
                                                : QString());
    html += QLatin1String("<div class=\"retry-panel\" id=\"retryPanel\" role=\"status\" hidden>"
                          "<p id=\"retryMessage\"></p>"
                          "<button id=\"retryButton\" type=\"button\">Retry</button></div>\n");
    html += QLatin1String("<script>\n");
    // %1 is the loading time-out in milliseconds. The script keeps its state in
    // top-level bindings so that the page (and its tests) can look at it.
    html += pageScript("player.js")
                .arg(qint64(loadingTimeout.count()))
                .arg(awaitingFile ? QStringLiteral("true") : QStringLiteral("false"));
    html += QLatin1String("\n</script>\n</body>\n</html>\n");
    return html;
}

} // namespace brimble
