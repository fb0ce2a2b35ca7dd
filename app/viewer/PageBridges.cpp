#include "PageBridges.h"

#include "VideoMedia.h"
#include "base/AppConfig.h"
#include "base/Async.h"
#include "platform/Navigator.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformServices.h"
#include "platform/Screens.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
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
// file on the server the manifest in use came from, relative to its base address
// ("resource/..."); a folder's files are file URLs inside it, a leading "/" included.
QString onContentServer(const QString &address)
{
    return currentContentOrigin().resolve(address);
}
} // namespace

PageBridges::PageBridges(QObject *parent) : QObject(parent) {}

void PageBridges::attach(WebViewController &controller)
{
    // One line per bridge: the channel's name and what a message to it does.
    const std::pair<const char *, QCoro::Task<> (PageBridges::*)(QString)> bridges[] = {
        {kSpeakWordChannel, &PageBridges::speakWord},
        {kVideoPlayerChannel, &PageBridges::openVideoPlayer},
        {kSaveImageChannel, &PageBridges::saveColoringImage},
    };
    for (const auto &[name, handler] : bridges) {
        controller.addJavaScriptChannel(QString::fromLatin1(name), [this, handler](const QString &text) {
            spawn((this->*handler)(text));
        });
    }
}

QCoro::Task<> PageBridges::speakWord(QString text)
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

QCoro::Task<> PageBridges::openVideoPlayer(QString text)
{
    QPointer<PageBridges> self(this);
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
    if (!self || self->_closed)
        co_return;

    PageRoute route;
    route.page = screens::kVideoPlayerPage;
    route.properties = {{QStringLiteral("videoUrl"), videoUrl},
                        {QStringLiteral("thumbnailUrl"), onContentServer(thumbnailUrlMember(message))}};
    co_await PlatformServices::instance().get<Navigator>().push(std::move(route));
}

QCoro::Task<> PageBridges::saveColoringImage(QString text)
{
    QPointer<PageBridges> self(this);
    if (!text.startsWith(QLatin1String(kPngDataUrlPrefix))) {
        showMessage(QString::fromLatin1(kImageDataInvalidMessage));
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
        self->showMessage(outcome);
}

void PageBridges::showMessage(const QString &text)
{
    if (_closed)
        return;
    PlatformServices::instance().get<Navigator>().showMessageBar(
        MessageBar{text, MessageBar::Style::Plain, kPageMessageDuration});
}

} // namespace brimble
