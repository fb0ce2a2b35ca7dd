#pragma once

#include "SpeechService.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <functional>

namespace brimble {

// The native side of the app channel "brimble_education/app" on the desktop:
// "speakWord" (text to speech on a thread of its own: the call returns once the word
// is queued, and a hung speech service never holds up the app), "saveImage" (a PNG data URL into the user's
// pictures) and "closeApp".
struct AppChannelOptions {
    QString picturesDirectory;          // empty: the user's Pictures folder
    std::function<QDateTime()> clock;   // empty: the local time
    SpeechBackendFactory speechBackend; // empty: Qt TextToSpeech
};

// Installs the handler on PlatformServices::instance().appChannel().
void installAppChannelHandler(AppChannelOptions options = {});

// The voice for a text: Burmese when it holds Myanmar script, English otherwise.
QLocale speechLocaleFor(const QString &text);

inline constexpr qsizetype kMaxSavedImageBytes = 20 * 1024 * 1024;
inline constexpr int kMaxSavedImageSide = 8192;

// Checks a "data:image/png;base64," URL and writes the picture as a new file
// "Brimble Education/coloring-YYYYMMDD-HHMMSS[-N].png" under picturesDirectory, never
// replacing a file. Returns the file's path; throws PlatformException with a message
// for the user when the data is not a sane PNG or the file cannot be written.
QString saveColoringImage(const QString &dataUrl, const QString &picturesDirectory, const QDateTime &now);

} // namespace brimble
