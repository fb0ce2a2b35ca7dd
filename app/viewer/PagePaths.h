#pragma once

#include <QString>

#include <optional>

namespace brimble {

// A page URL's path (still percent-encoded, without query or fragment), or the whole
// text when it does not parse as a URI; backslashes turned into slashes; lower case.
// The content viewer classifies pages by suffix tests on it.
QString _normalizedPagePath(const QString &url);

// Whether the page is a sub-menu whose back action leads to its section menu.
bool _isSongSubMenuPath(const QString &normalizedPath);

// The narration clip (an app asset in "assets/") of a page, if it has one.
std::optional<QString> _pageVoiceAssetForUrl(const QString &url);

} // namespace brimble
