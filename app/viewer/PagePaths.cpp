/*
 * Sorts pages by the ending of their path, ignoring where the pack is installed. URLs are first
 * brought to one normalized form, which the sub-menu test expects from its caller and the clip
 * lookup makes itself.
 */
#include "PagePaths.h"

#include <QUrl>

#include <array>
#include <utility>

namespace brimble {

QString _normalizedPagePath(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    QString path = parsed.isValid() ? parsed.path(QUrl::FullyEncoded) : url;
    path.replace(u'\\', u'/');
    return path.toLower();
}

bool _isSongSubMenuPath(const QString &normalizedPath)
{
    return normalizedPath.endsWith(QLatin1String("/songs/songs_eng.html")) ||
           normalizedPath.endsWith(QLatin1String("/songs/songs_mm.html"));
}

// Each ending's leading slash makes the whole folder name count: "/myposter/index.html" gets no
// clip. The array size must follow the rows, as too few would leave null endings.
std::optional<QString> _pageVoiceAssetForUrl(const QString &url)
{
    // First match wins.
    static const std::array<std::pair<const char *, const char *>, 13> clips{{
        {"/flashcards/index.html", "flashcard.mp3"},
        {"/poster/index.html", "poster.mp3"},
        {"/coloring/index.html", "coloring.mp3"},
        {"/learning/index.html", "learning.mp3"},
        {"/songs/index.html", "songs.mp3"},
        {"/stories/index.html", "stories.mp3"},
        {"/writing/write_eng.html", "writing_capital.mp3"},
        {"/writing/write_eng_small.html", "writing_small.mp3"},
        {"/writing/write_mm_alphabet.html", "writing_mm.mp3"},
        {"/writing/write_number.html", "writing_nubmer_eng.mp3"},
        {"/writing/write_number_mm.html", "writing_number_mm.mp3"},
        {"/quiz_game/index.html", "games.mp3"},
        {"/quiz_game/game_menu.html", "games.mp3"},
    }};
    const QString path = _normalizedPagePath(url);
    for (const auto &[ending, clip] : clips) {
        if (path.endsWith(QLatin1String(ending)))
            return QString::fromLatin1(clip);
    }
    return std::nullopt;
}

} // namespace brimble
