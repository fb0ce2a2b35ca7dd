// The channels the content page offers its pages: speaking a word, opening a video
// and saving a coloured picture.
#include "FlashcardsWebViewPage.h"

#include "base/AppConfig.h"
#include "platform/Navigator.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"
#include "platform/Screens.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUrl>

#include <stdexcept>

namespace brimble {

namespace {
// Absent or null is empty; any other non-text value is a fault of the page.
QString videoUrlMember(const QJsonObject &object)
{
    const QJsonValue value = object.value(QLatin1String("videoUrl"));
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isString())
        throw std::invalid_argument("The video message's videoUrl is not text");
    return value.toString();
}

// The poster is optional: anything but text counts as no poster.
QString thumbnailUrlMember(const QJsonObject &object)
{
    const QJsonValue value = object.value(QLatin1String("thumbnailUrl"));
    return value.isString() ? value.toString().trimmed() : QString();
}

// Pages do not know where the content server is: an address without a scheme names a
// file on the server the app uses, relative to its base address ("resource/...").
QString onContentServer(const QString &address)
{
    const QUrl url(address, QUrl::TolerantMode);
    if (address.isEmpty() || !url.isValid() || !url.scheme().isEmpty())
        return address;
    // A folder's files are file URLs inside it; its root is the folder, so a leading
    // "/" stays inside it too.
    const QString folder = contentServerFolder();
    if (!folder.isEmpty()) {
        QString relative = address;
        while (relative.startsWith(u'/'))
            relative.remove(0, 1);
        return QUrl::fromLocalFile(folder + u'/')
            .resolved(QUrl(relative, QUrl::TolerantMode))
            .toString(QUrl::FullyEncoded);
    }
    return QUrl(contentServerBase() + u'/').resolved(url).toString();
}
} // namespace

QCoro::Task<> FlashcardsWebViewPage::_speakWord(QString text)
{
    const QString word = text.trimmed();
    if (word.isEmpty())
        co_return;
    try {
        co_await PlatformServices::instance().appChannel().invokeMethod(QStringLiteral("speakWord"), word);
    } catch (const PlatformException &) {
        // The word was not spoken; the page carries on.
    }
}

QCoro::Task<> FlashcardsWebViewPage::_openVideoPlayer(QString text)
{
    co_await _openVideoPlayerPayload(std::move(text));
}

QCoro::Task<> FlashcardsWebViewPage::_openVideoPlayerPayload(QString text)
{
    QPointer<FlashcardsWebViewPage> self(this);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        co_return;
    const QJsonObject message = document.object();
    const QString videoUrl = onContentServer(videoUrlMember(message).trimmed());

    // Absolute: a scheme and no fragment.
    const QUrl parsed(videoUrl, QUrl::TolerantMode);
    if (videoUrl.isEmpty() || !parsed.isValid() || parsed.scheme().isEmpty() || parsed.hasFragment())
        co_return;
    if (!isShown(self))
        co_return;

    PageRoute route;
    route.page = screens::kVideoPlayerPage;
    route.properties = {{QStringLiteral("videoUrl"), videoUrl},
                        {QStringLiteral("thumbnailUrl"), onContentServer(thumbnailUrlMember(message))}};
    co_await PlatformServices::instance().get<Navigator>().push(std::move(route));
}

QCoro::Task<> FlashcardsWebViewPage::_saveColoringImage(QString text)
{
    QPointer<FlashcardsWebViewPage> self(this);
    if (!text.startsWith(QLatin1String(kPngDataUrlPrefix))) {
        _showMessage(QString::fromLatin1(kImageDataInvalidMessage));
        co_return;
    }
    QString outcome;
    try {
        co_await PlatformServices::instance().appChannel().invokeMethod(QStringLiteral("saveImage"), text);
        outcome = QString::fromLatin1(kImageSavedMessage);
    } catch (const PlatformException &e) {
        outcome =
            e.message && !e.message->isEmpty() ? *e.message : QString::fromLatin1(kImageNotSavedMessage);
    }
    if (self)
        self->_showMessage(outcome);
}

void FlashcardsWebViewPage::_showMessage(const QString &text)
{
    if (_webView.isClosed())
        return;
    PlatformServices::instance().get<Navigator>().showMessageBar(
        MessageBar{text, MessageBar::Style::Plain, kPageMessageDuration});
}

} // namespace brimble
