#pragma once

#include "asset_pack_manager/MediaFiles.h"

#include <QList>
#include <QString>

namespace brimble {

// Lists every file below mediaDir (no links, no dot files or folders, not the index) and
// writes mediaDir/media.json. Throws PackBuildError for a link, a special file, a path the
// index cannot hold, or a read or write failure.
QList<MediaFile> buildMediaIndex(const QString &mediaDir);

// Where a manifest names its media index: beside the upload folder of the content
// server's layout, relative to the manifest.
inline constexpr char kMediaIndexUrl[] = "../media/media.json";

// Writes the manifest's "media_index" member (kMediaIndexUrl, and the SHA-256 digest and
// size of the index file), so that signing the manifest signs the media too. Throws
// PackBuildError.
void addMediaIndexToManifest(const QString &manifestPath, const QString &indexPath);

} // namespace brimble
