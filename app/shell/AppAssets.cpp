#include "AppAssets.h"

#include "core/AppConfig.h"

namespace brimble {

QUrl AppAssets::url(const QString &relativePath) const
{
    return QUrl::fromLocalFile(appAssetPath(relativePath));
}

} // namespace brimble
