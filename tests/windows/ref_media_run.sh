#!/usr/bin/env bash
# Runs the Windows media suite under Wine with a private Xvfb: makes the
# clips with the native ffmpeg (once per build), answers the suite's
# screenshot requests with ImageMagick's import, then checks the files the
# suite left with the native ffprobe and ffmpeg.
#
# Usage: ref_media_run.sh TEST_EXE MEDIA_DIR [GTEST_ARGS...]
set -uo pipefail

exe="$1" media="$2"
shift 2
for tool in wine ffmpeg ffprobe Xvfb import convert; do
  command -v "$tool" >/dev/null || { echo "ref_media_run: $tool is missing (scripts/setup)" >&2; exit 1; }
done

fail() { echo "ref_media_run: FAILED: $*" >&2; status=1; }
status=0

mkdir -p "$media"
make_clip() {
  local name=$1; shift
  [ -s "$media/$name" ] && return 0
  ffmpeg -nostdin -v error -y "$@" "$media/$name.part.${name##*.}" &&
    mv "$media/$name.part.${name##*.}" "$media/$name"
}
make_clip clip.mp4 -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
  -t 10 -c:v libx264 -pix_fmt yuv420p -g 50 -c:a aac -shortest || exit 1
make_clip clip.ts -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
  -t 10 -c:v libx264 -pix_fmt yuv420p -g 50 -c:a aac -shortest -f mpegts || exit 1
# Four plain quarters: red, green (full), blue, white.
make_clip quad.mp4 -f lavfi -i color=c=red:s=320x180:r=25 -f lavfi -i color=c=0x00ff00:s=320x180:r=25 \
  -f lavfi -i color=c=blue:s=320x180:r=25 -f lavfi -i color=c=white:s=320x180:r=25 \
  -filter_complex '[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack' -t 4 \
  -c:v libx264 -pix_fmt yuv420p -g 25 || exit 1

out="$(mktemp -d "${TMPDIR:-/tmp}/qvwinmedia.XXXXXX")"
xvfb_pid=""
cleanup() {
  WINEPREFIX="$media/wineprefix" wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT

# A display of our own: Xvfb writes the number it took once it is ready.
mkfifo "$out/displayfd"
exec {fd}<>"$out/displayfd"
Xvfb -displayfd "$fd" -screen 0 1280x720x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 30); do
  read -r -t 1 -u "$fd" display && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
done
[ -n "$display" ] || { cat "$out/xvfb.log" >&2; echo "ref_media_run: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
# No sound device here: SDL's dummy driver consumes at real-time pace.
export SDL_AUDIODRIVER=dummy
export QV_WIN_MEDIA_DIR="Z:$media" QV_WIN_OUT_DIR="Z:$out"
# Wine's desktop takes its display driver from the session's first program:
# a shared prefix whose server started without a display draws nowhere. This
# suite has a prefix of its own, whose server starts here on this display
# and is ended with the suite.
export WINEPREFIX="$media/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null
wineserver -p || { echo "ref_media_run: wineserver" >&2; exit 1; }
wine wineboot -u </dev/null >/dev/null 2>&1 || { echo "ref_media_run: wineboot" >&2; exit 1; }
mkdir -p "$out/snap" "$out/series"

wine "$exe" "$@" &
test_pid=$!
# Screenshot requests: NAME.req holds WxH; the answer NAME.rgb is raw RGB of
# the screen's top-left corner of that size.
while kill -0 "$test_pid" 2>/dev/null; do
  for req in "$out"/*.req; do
    [ -f "$req" ] || continue
    size="$(cat "$req")"
    name="${req%.req}"
    rm -f "$req"
    import -display "$DISPLAY" -window root -crop "${size}+0+0" -depth 8 "rgb:$name.tmp" 2>>"$out/import.log" &&
      mv "$name.tmp" "$name.rgb";
  done
  sleep 0.05
done
wait "$test_pid" || fail "the suite under Wine"

# Largest difference of a picture's 64x36 cell means from the native decode
# of the frame at MS of the clip, in 0-255 units.
cell_difference() {
  local picture=$1 ms=$2
  ffmpeg -nostdin -v error -y -i "$media/clip.mp4" -ss "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))" \
    -frames:v 1 "$out/expected.png" || return 1
  convert "$picture" -resize 64x36! "$out/a.png" && convert "$out/expected.png" -resize 64x36! "$out/b.png" &&
    compare -metric PAE "$out/a.png" "$out/b.png" null: 2>&1 | sed -n 's/.*(\([0-9.e-]*\)).*/\1/p' |
    awk '{ printf "%d\n", $1 * 255 }'
}

{
  # Snapshots: the frame they were taken of, as the native ffmpeg decodes it.
  if [ -f "$out/snap/shown_ms" ]; then
    shown="$(cat "$out/snap/shown_ms")"
    for c in "shot.jpg mjpeg 12" "shot.bmp bmp 4"; do
      read -r file codec tolerance <<<"$c"
      got="$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$out/snap/$file")"
      [ "$got" = "$codec,640,360" ] || fail "$file: $got, expected $codec,640,360"
      diff="$(cell_difference "$out/snap/$file" "$shown")"
      if ! [[ "$diff" =~ ^[0-9]+$ ]] || [ "$diff" -gt "$tolerance" ]; then
        fail "$file differs from the frame at $shown ms by ${diff:-?} (at most $tolerance)"
      else
        echo "ref_media_run: $file is the frame at $shown ms (difference $diff)"
      fi
    done
  else
    fail "no snapshot was taken"
  fi
  # The series: five JPEG pictures of the clip's size.
  for name in p.jpg p_2.jpg p_3.jpg p_4.jpg p_5.jpg; do
    got="$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$out/series/$name" 2>&1)"
    [ "$got" = "mjpeg,640,360" ] || fail "series $name: $got"
  done
  # The record: an MPEG-TS whose every frame the native decoder reads
  # without an error, from the first key frame after the request on.
  record="$out/record.reference"
  if [ -s "$record" ]; then
    format="$(ffprobe -v error -show_entries format=format_name -of csv=p=0 "$record")"
    [ "$format" = mpegts ] || fail "the record is $format, not mpegts"
    frames="$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
      -of csv=p=0 "$record" | grep -m1 .)"
    errors="$(ffmpeg -nostdin -v error -i "$record" -f null - 2>&1 | head -n 5)"
    [ -z "$errors" ] || fail "the record decodes with errors: $errors"
    # Recorded from about 40% in (frame 100, key frames every 50) to the end.
    if ! [[ "$frames" =~ ^[0-9]+$ ]] || [ "$frames" -lt 76 ] || [ "$frames" -gt 150 ]; then
      fail "the record has ${frames:-no} video frames, expected 76 to 150"
    else
      echo "ref_media_run: the record has $frames video frames, all decoded"
    fi
  else
    fail "no record at $record"
  fi
}
exit "$status"
