#pragma once

#include "platform/WebViewController.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>

namespace brimble {

inline constexpr std::chrono::milliseconds kPageMessageDuration{2000};

inline constexpr auto kSpeakWordChannel = "SpeakWordChannel";
inline constexpr auto kVideoPlayerChannel = "VideoPlayerChannel";
inline constexpr auto kSaveImageChannel = "SaveImageChannel";

inline constexpr auto kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr auto kImageDataInvalidMessage = "Image data is invalid.";
inline constexpr auto kImageSavedMessage = "Saved to Gallery.";
inline constexpr auto kImageNotSavedMessage = "Could not save image.";

// The channels the content page offers its pages (a global `<name>.postMessage(text)`
// in every frame): speaking a word, opening a video and saving a coloured picture.
// Each bridge is one method taking the message's text; attach() lists them.
class PageBridges : public QObject {
    Q_OBJECT
public:
    explicit PageBridges(QObject *parent = nullptr);

    // Offers every bridge to the pages of the controller's view.
    void attach(WebViewController &controller);
    // The page closes: bridges that are still at work neither open a page nor show a
    // message any more.
    void close() { _closed = true; }

private:
    QCoro::Task<> speakWord(QString text);
    // A JSON object with "videoUrl" and an optional "thumbnailUrl".
    QCoro::Task<> openVideoPlayer(QString text);
    // A PNG data URL.
    QCoro::Task<> saveColoringImage(QString text);
    void showMessage(const QString &text);

    bool _closed = false;
};

} // namespace brimble
