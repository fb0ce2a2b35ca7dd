/*
 * Holds one process-wide media library pointer and works out the content origin from it afresh on
 * each call, so a newly set library takes effect at once.
 */
#include "VideoMedia.h"

#include "asset_pack_manager/ManifestSource.h"
#include "asset_pack_manager/MediaLibrary.h"
#include "base/AppConfig.h"

namespace brimble {

namespace {
MediaLibrary *&library()
{
    static MediaLibrary *set = nullptr;
    return set;
}
} // namespace

MediaLibrary *videoMediaLibrary()
{
    return library();
}

// Ownership stays with the caller: set null before destroying the library, or
// currentContentOrigin() would call through a dangling pointer.
void setVideoMediaLibrary(MediaLibrary *media)
{
    library() = media;
}

ContentOrigin currentContentOrigin()
{
    if (const MediaLibrary *media = library())
        return media->origin();
    return ContentOrigin::ofManifest(contentServerUrl(QString::fromLatin1(ManifestSource::kManifestPath)));
}

} // namespace brimble
