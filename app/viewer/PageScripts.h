#pragma once

#include <QString>

#include <chrono>

namespace brimble {

// The fixed scripts the content viewer runs inside pages.

// Marks the learning layout's style element; its presence means the layout is applied.
inline constexpr auto kLearningLayoutStyleId = "brimble-learning-responsive";

// The large-screen layout of the learning pages (every declaration !important).
QString learningLayoutStyleSheet();
// Adds the style element once per document.
QString learningLayoutScript();
// Unmutes every video at full volume and asks it to play; a refused play is only logged
// to the page's console.
QString autoplayScript();
// Cancels page speech and mutes and pauses every audio and video element; never throws.
QString muteScript();
// Mutes and pauses every audio and video element of the player document; never throws.
QString playerMuteScript();

// A JavaScript string literal holding the text.
QString jsStringLiteral(const QString &text);

// The player document of the video page.
inline constexpr std::chrono::milliseconds kVideoLoadingTimeout{15000};
// "&", quotes, "<", ">" and "/" as character references.
QString _htmlEscape(const QString &text);
// The channel through which a player document that waits for its checked file asks the
// app to fetch it again ("retry") and says it is ready for the file ("loaded").
inline constexpr auto kVideoFileChannel = "VideoFileChannel";
// awaitingFile: the video's checked copy is still being fetched. The document then shows
// the loading shell without the loading time-out (the fetch has bounds of its own), with
// the percentage the app reports through brimbleFileProgress(fraction), until the app
// hands it the file with brimbleFileReady(url) or says that the fetch failed with
// brimbleFileFailed(tooLong); its retry button then asks the app to fetch again.
QString _playerHtml(const QString &videoUrl, const QString &thumbnailUrl,
                    std::chrono::milliseconds loadingTimeout = kVideoLoadingTimeout,
                    bool awaitingFile = false);

} // namespace brimble
