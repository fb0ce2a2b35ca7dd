#pragma once

#include "asset_pack_manager/AssetPackManager.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>

namespace brimble {

// Where a mirror keeps the manifest and archives below its folder: the content server's
// own paths, so that the folder can be served as a web server's root or used as it is.
inline constexpr char kMirrorUploadPath[] = "/resource/brimbleeduction/assets/upload";

struct MirroredPack {
    QString id;
    qint64 version = 0;
    QString archiveName;
    bool fetched = false; // false: the archive was there already
};

// Copies the content server's manifest and the archives of the chosen packs (all when
// packIds is empty, else those named with everything they depend on) into folder,
// checking every digest. The manifest written lists only those packs, each "url" the
// archive's file name next to it. Archives already there with the right digest are
// kept; a transfer that breaks off is continued by the next run; archives of packs the
// new manifest does not list are deleted once it is written.
QCoro::Task<QList<MirroredPack>> mirrorPacks(AssetPackManager &manager, QStringList packIds, QString folder,
                                             AssetPackProgress onProgress);

} // namespace brimble
