#!/usr/bin/env bash
# The codec and container matrix: clips of each video codec, audio codec and
# container the reference library takes, made here with the native ffmpeg,
# played by qvplay through the plug-in and the reference library (file play,
# and stream play where the container is a stream's), on Linux or, with
# WINE set, as qvplay.exe under Wine. Each run is checked for what does not
# depend on timing:
#   - the frames decoded against ffprobe's count of the clip;
#   - the snapshot is a 320x240 JPEG that matches one of the clip's own
#     frames near its time (PSNR against the native decode);
#   - the sound SDL's disk driver wrote holds about the clip's length of
#     the clip's tone, at its pitch (so resampled at the right rate).
#
# usage: qvplay_codecs.sh [PATTERN]   (only the rows whose name matches;
#   QVCODECS_ONLY too)
# environment: QVPLAY (qvplay or qvplay.exe), QV_MODULE_PATH (the module),
#   QV_TEST_ROOT (the directory holding ThirdPart), WINE (empty on Linux),
#   QVCODECS_JOBS (runs at a time, default 3), QVPLAY_PRELOAD (Linux: kept
#   loaded, see CMakeLists.txt), QVCODECS_KEEP (keep the clips and outputs)
set -eu

pattern=${1:-${QVCODECS_ONLY:-}}
: "${QVPLAY:?}" "${QV_MODULE_PATH:?}" "${QV_TEST_ROOT:?}"
for tool in ffmpeg ffprobe od awk; do
  command -v "$tool" >/dev/null || { echo "qvplay_codecs: $tool is missing (scripts/setup)" >&2; exit 1; }
done
jobs=${QVCODECS_JOBS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvplay-codecs.XXXXXX")
cleanup() {
  # Only the runs this script started.
  local pid
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${QVCODECS_KEEP:-}" ]; then echo "qvplay_codecs: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

# How qvplay starts: under Wine, or with QVPLAY_PRELOAD's libraries kept
# loaded for the whole run (sanitizer builds).
launch=()
if [ -n "${QVPLAY_PRELOAD:-}" ]; then
  launch=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    "LD_PRELOAD=$QVPLAY_PRELOAD")
fi
# Under Wine headless runs need no display (the suites' prefix may have none).
if [ -n "${WINE:-}" ]; then
  unset DISPLAY
  launch+=("$WINE")
fi
launch+=("$QVPLAY")

# The clips: 2 s of testsrc2 at 25 fps and a 440 Hz tone.
seconds=2
tone=440
# name (the file's extension is its container) | video | audio (rate, channels
# and codec: rates other than the output's 48 kHz and mono go through the
# resampler) | modes
table=$(
  cat <<'EOF'
h264_aac.mp4|-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25|-ar 48000 -ac 2 -c:a aac|play
h264_aac.flv|-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25|-ar 44100 -ac 2 -c:a aac|play
h264_aac.ts|-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25|-ar 48000 -ac 2 -c:a aac|play stream
hevc_ac3.ts|-c:v libx265 -preset ultrafast -x265-params log-level=error -g 25|-ar 48000 -ac 2 -c:a ac3|play stream
hevc_ac3.mkv|-c:v libx265 -preset ultrafast -x265-params log-level=error -g 25|-ar 44100 -ac 2 -c:a ac3|play
mpeg2_mp2.mpg|-c:v mpeg2video -g 12 -f vob|-ar 48000 -ac 2 -c:a mp2|play stream
mpeg2_mp2.ts|-c:v mpeg2video -g 12|-ar 44100 -ac 2 -c:a mp2|play stream
mpeg4_mp3.avi|-c:v mpeg4 -g 12|-ar 44100 -ac 2 -c:a libmp3lame|play
mpeg4_aac.mp4|-c:v mpeg4 -g 12|-ar 32000 -ac 1 -c:a aac|play
mjpeg_pcm.avi|-c:v mjpeg -q:v 5|-ar 32000 -ac 1 -c:a pcm_s16le|play
vp8_vorbis.webm|-c:v libvpx -deadline realtime -cpu-used 8 -g 25|-ar 44100 -ac 2 -c:a libvorbis|play
vp9_opus.webm|-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25|-ar 48000 -ac 2 -c:a libopus|play
vp8_opus.mkv|-c:v libvpx -deadline realtime -cpu-used 8 -g 25|-ar 48000 -ac 1 -c:a libopus|play
vp9_vorbis.mkv|-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25|-ar 48000 -ac 2 -c:a libvorbis|play
EOF
)

# make_clip NAME VIDEO AUDIO: the clip and its expected video frame count.
make_clip() {
  local name=$1 video=$2 audio=$3 dir=$work/clips
  # shellcheck disable=SC2086
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=320x240:rate=25:duration=$seconds" \
    -f lavfi -i "sine=frequency=$tone:sample_rate=48000:duration=$seconds" \
    $audio $video -shortest "$dir/$name" 2>"$dir/$name.log" || return 1
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$dir/$name" | tr -d "\r" | cut -d, -f1 | grep -m1 "^[0-9]" >"$dir/$name.frames"
}

# The sound in a file of interleaved 16-bit stereo: "SECONDS HERTZ". The
# left channel's swings across +-500 (the codecs' low noise at the edges
# of the sound makes none) count the tone's half periods: SECONDS is how
# long TONE sounded, HERTZ the pitch over the 10 ms blocks that hold sound.
sound_of() {
  od -An -v -td2 -w2 "$1" | awk -v tone="$2" '
    NR % 2 == 1 {
      f = (NR - 1) / 2; b = int(f / 480); v = $1 + 0; a = v < 0 ? -v : v
      if (a > peak[b]) peak[b] = a
      side = v > 500 ? 1 : v < -500 ? -1 : 0
      if (side != 0 && side != last) { if (last != 0) swings++; last = side }
      blocks = b + 1
    }
    END {
      for (b = 0; b < blocks; b++) if (peak[b] > 1000) loud++
      printf "%.2f %d\n", swings / 2 / tone, loud ? swings / 2 / (loud / 100) : 0
    }'
}

# The frame of the clip PICTURE is closest to: "PSNR SECONDS" (the best
# PSNR against the native decode of every frame, and that frame's time).
closest_frame() {
  ffmpeg -nostdin -v error -loop 1 -i "$1" -i "$2" -lavfi "[1:v][0:v]psnr=stats_file=-:shortest=1" \
    -an -f null - 2>/dev/null |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^psnr_avg:/) { split($i, p, ":")
             v = p[2] == "inf" ? 99 : p[2] + 0; if (v > best) { best = v; at = NR - 1 } } }
         END { printf "%.1f %.2f\n", best, at / 25 }'
}

# run_case NAME MODE: one run of qvplay, its verdict in $work/runs/NAME.MODE/result.
run_case() {
  local name=$1 mode=$2 dir=$work/runs/$1.$2 clip=$work/clips/$1 status=0 why=""
  mkdir -p "$dir"
  local args=("$mode" "$clip" --module "$QV_MODULE_PATH" --base "$QV_TEST_ROOT" --headless
    --frames --sound on --no-progress --snapshot "$dir/snap.jpg" --snapshot-at 1)
  local lost=0
  case "$mode.$name" in stream.*.ts) lost=1 args+=(--lost) ;; esac
  # A run that does not end (a player or the sound device that never lets
  # go at exit) is a failure of its own, not the whole test's timeout.
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$dir/sound.pcm" timeout -k 5 40 "${launch[@]}" "${args[@]}" \
    </dev/null >"$dir/out.raw" 2>"$dir/err.raw" || status=$?
  tr -d '\r' <"$dir/out.raw" >"$dir/out"
  tr -d '\r' <"$dir/err.raw" >"$dir/err"
  local want frames sound hz psnr size
  want=$(cat "$work/clips/$name.frames")
  frames=$(sed -n 's/^  frames: \([0-9]*\).*/\1/p' "$dir/out" | head -n1)
  read -r sound hz <<<"$( [ -s "$dir/sound.pcm" ] && sound_of "$dir/sound.pcm" "$tone" || echo "0 0")"
  psnr=0 shot_at=-1
  [ -s "$dir/snap.jpg" ] && read -r psnr shot_at <<<"$(closest_frame "$dir/snap.jpg" "$clip")"
  fail() { why="${why:+$why; }$*"; }
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "qvplay did not end within 40 s"
  elif [ "$status" -ne 0 ]; then
    fail "exit status $status"
  fi
  grep -q "^  ended: end of media" "$dir/out" || fail "did not end at the end of the media"
  # The callback that counts goes in once play has started: the first
  # picture, shown at once, may come before it (and a second under load).
  # A stream has no end: FFmpeg's demuxer and parser keep its last picture
  # until the next one begins, which never comes.
  local short=2
  [ "$mode" = stream ] && short=3
  if [ -z "$frames" ] || [ "$frames" -gt "$want" ] || [ "$frames" -lt $((want - short)) ]; then
    fail "decoded ${frames:-no} frames of $want"
  fi
  if [ -s "$dir/snap.jpg" ]; then
    local got
    got=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height \
      -of csv=p=0 "$dir/snap.jpg" | tr -d '\r')
    [ "$got" = "mjpeg,320,240" ] || fail "the snapshot is $got, not mjpeg,320,240"
    # A clip's own frame, the one shown about 1 s into play: which one
    # moves a little with the timing; a wrong or broken picture is none
    # (neighbouring frames of testsrc2 are 18-25 dB apart).
    awk -v p="$psnr" -v t="$shot_at" 'BEGIN { exit !(p >= 30 && t >= 0.68 && t <= 1.32) }' ||
      fail "the snapshot is closest to the frame at $shot_at s, PSNR $psnr dB"
  else
    fail "no snapshot"
  fi
  # Sound is switched on once play has started, and the audio packets
  # read before that (as far as the demuxer runs ahead of the picture, a
  # few frames) are not decoded; SDL's disk driver paces itself by whole
  # milliseconds per buffer, a little faster than real time, so the sound
  # may miss a buffer now and then. Neither comes near half a second.
  awk -v s="$sound" -v d="$seconds" 'BEGIN { exit !(s >= d - 0.45 && s <= d + 0.05) }' ||
    fail "${sound} s of sound for a ${seconds} s clip"
  awk -v h="$hz" -v t="$tone" 'BEGIN { exit !(h >= t * 0.96 && h <= t * 1.04) }' ||
    fail "the sound's pitch is $hz Hz, not $tone Hz"
  if [ "$lost" -eq 1 ]; then
    size=$(stat -c %s "$clip")
    grep -qF "  lost: 0 of $((size / 188)) packets" "$dir/out" || fail "lost packets: $(grep lost: "$dir/out")"
  fi
  printf '%-16s %-6s frames %3s/%-3s sound %4s s %4s Hz snapshot %5s dB at %4s s  %s\n' \
    "$name" "$mode" "${frames:--}" "$want" "$sound" "$hz" "$psnr" "$shot_at" "${why:-ok}" >"$dir/result"
  cat "$dir/result"
  [ -z "$why" ]
}

# At most $jobs children at a time.
throttle() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
}

mkdir -p "$work/clips" "$work/runs"
names=()
while IFS='|' read -r name video audio modes; do
  [ -z "$name" ] && continue
  [ -n "$pattern" ] && ! grep -q -- "$pattern" <<<"$name" && continue
  names+=("$name|$modes")
  throttle
  make_clip "$name" "$video" "$audio" &
done <<<"$table"
wait
[ ${#names[@]} -gt 0 ] || { echo "qvplay_codecs: no row matches '$pattern'" >&2; exit 2; }
for row in "${names[@]}"; do
  name=${row%%|*}
  [ -s "$work/clips/$name.frames" ] || {
    echo "qvplay_codecs: ffmpeg could not make $name: $(cat "$work/clips/$name.log")" >&2
    exit 1
  }
done

for row in "${names[@]}"; do
  name=${row%%|*}
  for mode in ${row#*|}; do
    throttle
    run_case "$name" "$mode" &
  done
done
wait

failed=0
runs=0
for row in "${names[@]}"; do
  name=${row%%|*}
  for mode in ${row#*|}; do
    runs=$((runs + 1))
    dir=$work/runs/$name.$mode
    [ -f "$dir/result" ] || echo "$name $mode: no verdict" >"$dir/result"
    if ! grep -q ' ok$' "$dir/result"; then
      failed=$((failed + 1))
      cat "$dir/result"
      for f in out err; do echo "--- $f" && tail -n 20 "$dir/$f"; done | sed 's/^/    /'
    fi
  done
done
echo "qvplay_codecs: $((runs - failed)) of $runs runs passed${WINE:+ (under Wine)}"
[ "$failed" -eq 0 ]
