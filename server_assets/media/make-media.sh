#!/usr/bin/env bash
# Makes the sample content's media from nothing but Debian tools (ImageMagick with
# Pango, espeak-ng, sox, lame, ffmpeg) and the shared picture library:
#
#   videos      the song, story and learning videos (H.264 MP4, 960x540, faststart)
#               and a JPEG picture of each, here in server_assets/media/, which the
#               sample content server serves under /resource/brimbleeduction/assets/media/
#   narration   the story pages read aloud, in server_assets/source/stories/audio/
#   coloring    the colouring pack's line art, server_assets/source/coloring/pictures.js
#
#   server_assets/media/make-media.sh [all|videos|narration|coloring] [VIDEO-NAME...]
#
# The results are committed; re-run after changing a picture, a text or a tune here
# or in media.py, then look at what changed. Burmese text is drawn with Pango (Noto
# Sans Myanmar), which shapes the script correctly.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in convert espeak-ng sox lame ffmpeg python3 fc-list; do
    command -v "$tool" >/dev/null || { echo "make-media: $tool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done
fonts=$(fc-list : family)
for font in "Comfortaa" "Noto Sans Myanmar"; do
    grep -q "$font" <<<"$fonts" || { echo "make-media: font $font is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
done

exec python3 server_assets/media/media.py "$@"
