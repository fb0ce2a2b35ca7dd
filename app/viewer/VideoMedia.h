#pragma once

#include "asset_pack_manager/ContentOrigin.h"

namespace brimble {

class MediaLibrary;

// Where the viewer takes its videos and pictures from: the app sets the pack system's
// media library at start; without one (tests of other screens) videos are streamed from
// the configured content server, unchecked.
MediaLibrary *videoMediaLibrary();
void setVideoMediaLibrary(MediaLibrary *library);

// The server that this run's media addresses lie on: that of the manifest in use (see
// ContentOrigin), or the configured content server when there is no media library.
ContentOrigin currentContentOrigin();

} // namespace brimble
