#!/usr/bin/env bash
# Makes the Windows media suites' clips with the native ffmpeg, once per
# build: clip.mp4 and clip.ts (testsrc2 640x360 at 25 fps with a 440 Hz sine,
# 10 s) and quad.mp4 (red, green, blue and white quarters, 4 s).
#
# Usage: make_media.sh MEDIA_DIR
set -uo pipefail

media="$1"
command -v ffmpeg >/dev/null || { echo "make_media: ffmpeg is missing (scripts/setup)" >&2; exit 1; }
mkdir -p "$media"
# Written under a private name and renamed: a suite never sees half a file.
make_clip() {
  local name=$1; shift
  [ -s "$media/$name" ] && return 0
  local part="$media/$name.$$.part.${name##*.}"
  ffmpeg -nostdin -v error -y "$@" "$part" && mv "$part" "$media/$name"
}
make_clip clip.mp4 -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
  -t 10 -c:v libx264 -pix_fmt yuv420p -g 50 -c:a aac -shortest || exit 1
make_clip clip.ts -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
  -t 10 -c:v libx264 -pix_fmt yuv420p -g 50 -c:a aac -shortest -f mpegts || exit 1
make_clip quad.mp4 -f lavfi -i color=c=red:s=320x180:r=25 -f lavfi -i color=c=0x00ff00:s=320x180:r=25 \
  -f lavfi -i color=c=blue:s=320x180:r=25 -f lavfi -i color=c=white:s=320x180:r=25 \
  -filter_complex '[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack' -t 4 \
  -c:v libx264 -pix_fmt yuv420p -g 25 || exit 1
