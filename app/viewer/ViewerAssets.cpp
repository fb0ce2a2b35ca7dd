/*
 * Turns an app asset's path into a file URL for QML.
 */
#include "ViewerAssets.h"

#include "core/AppConfig.h"

namespace brimble {

QUrl ViewerAssets::url(const QString &relativePath) const
{
    return QUrl::fromLocalFile(appAssetPath(relativePath));
}

} // namespace brimble
