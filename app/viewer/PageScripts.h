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
QString _playerHtml(const QString &videoUrl, const QString &thumbnailUrl,
                    std::chrono::milliseconds loadingTimeout = kVideoLoadingTimeout);

} // namespace brimble
