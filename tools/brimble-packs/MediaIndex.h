#pragma once

#include "asset_pack_manager/MediaFiles.h"

#include <QList>
#include <QString>

namespace brimble {

// Lists every file below mediaDir (no links, no dot files or folders, not the index) and
// writes mediaDir/media.json. Throws PackBuildError for a link, a special file, a path the
// index cannot hold, or a read or write failure.
QList<MediaFile> buildMediaIndex(const QString &mediaDir);

} // namespace brimble
