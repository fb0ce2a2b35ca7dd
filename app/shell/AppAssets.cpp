/*
 * Resolves a path relative to the app's assets into a file URL.
 */
#include "AppAssets.h"

#include "base/AppConfig.h"

namespace brimble {

QUrl AppAssets::url(const QString &relativePath) const
{
    return QUrl::fromLocalFile(appAssetPath(relativePath));
}

} // namespace brimble
