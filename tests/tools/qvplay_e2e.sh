#!/usr/bin/env bash
# End-to-end runs of qvplay: the real plug-in module, the reference playback
# library, clips made here with ffmpeg and an Xvfb started here. The files
# qvplay leaves are checked with ffprobe, not only its exit status.
#
# usage: qvplay_e2e.sh CASE
#   CASE: failures | check | play | keys | control | stream | series | paths | wall | sound | memory
# environment: QVPLAY (the program), QV_MODULE_PATH (the module),
#   QV_TEST_ROOT (the directory holding ThirdPart), SEND_KEY (the key
#   presser, for the keys case)
set -eu

case_name=${1:?usage: qvplay_e2e.sh CASE}
: "${QVPLAY:?}" "${QV_MODULE_PATH:?}" "${QV_TEST_ROOT:?}"

. "$(dirname "$0")/e2e_common.sh"

# make_clip FILE SECONDS SIZE: testsrc2 at 25 fps with a sine tone, H.264 + AAC.
make_clip() {
  local file=$1 seconds=$2 size=$3 fmt=()
  case "$file" in *.ts) fmt=(-f mpegts) ;; esac
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -f lavfi -i sine=frequency=440 \
    -t "$seconds" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -shortest \
    "${fmt[@]}" "$file" || fail "ffmpeg could not make $file"
}

# How to start qvplay; QVPLAY_PRELOAD names libraries to keep loaded for the
# whole run (see CMakeLists.txt).
qv=("$QVPLAY")
if [ -n "${QVPLAY_PRELOAD:-}" ]; then
  qv=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    "LD_PRELOAD=$QVPLAY_PRELOAD" "$QVPLAY")
fi

# run EXPECTED_STATUS qvplay-arguments...: output in $work/out and $work/err.
run() {
  local want=$1 got=0
  shift
  "${qv[@]}" "$@" >"$work/out" 2>"$work/err" || got=$?
  [ "$got" -eq "$want" ] || fail "qvplay $* exited $got, expected $want"
}


# probe FILE FIELD: one ffprobe field of the first video stream.
probe() {
  ffprobe -v error -select_streams v:0 -show_entries "stream=$2" -of csv=p=0 "$1" 2>/dev/null |
    head -n1 | tr -d ',\r'
}
frames_of() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1" 2>/dev/null | head -n1 | tr -d ',\r'
}
expect_picture() {  # FILE CODEC WIDTH HEIGHT
  [ -s "$1" ] || fail "picture $1 missing or empty"
  [ "$(probe "$1" codec_name)" = "$2" ] || fail "$1: codec $(probe "$1" codec_name), not $2"
  [ "$(probe "$1" width)" = "$3" ] || fail "$1: width $(probe "$1" width), not $3"
  [ "$(probe "$1" height)" = "$4" ] || fail "$1: height $(probe "$1" height), not $4"
}

ref=(--module "$QV_MODULE_PATH" --base "$QV_TEST_ROOT" --no-progress)
scripted_lib() { echo "$QV_TEST_ROOT/ThirdPart/orva/$1/libscripted_orva.so"; }

case "$case_name" in
failures)
  unset DISPLAY
  make_clip "$work/clip.mp4" 1 160x120
  expect_statuses <<EOF
2|unknown option '--bogus'|play "$work/clip.mp4" --bogus
2|no command given|--headless
2|unknown command 'jump'|jump "$work/clip.mp4"
2|bad value '150' for --seek|play "$work/clip.mp4" --seek 150
2|bad value 'loud' for --sound|play "$work/clip.mp4" --sound loud
2|bad value 'fast' for --live: expected smooth or lowest|stream "$work/clip.mp4" --live fast
2|option --live is for play and stream, not for wall|wall 2 "$work/clip.mp4" --live lowest
2|bad value '5' for --speed|play "$work/clip.mp4" --speed 5
2|bad value '1' for --speed|play "$work/clip.mp4" --speed 1
2|bad value '17' for --speed|play "$work/clip.mp4" --speed 17
2|bad value 'a.png' for --snapshot|play "$work/clip.mp4" --snapshot a.png
2|bad value 'p.jpg,0,3' for --series|play "$work/clip.mp4" --series p.jpg,0,3
2|option --duration needs a value|play "$work/clip.mp4" --duration
2|--record works in stream mode only|play "$work/clip.mp4" --record "$work/r.ts"
2|--seek works in file play only|stream "$work/clip.mp4" --seek 10
2|wall needs a number of ports|wall many "$work/clip.mp4"
2|option --headless takes no value|play "$work/clip.mp4" --headless=yes
2|option --seek is for play and stream, not for wall|wall 2 "$work/clip.mp4" --seek 10
2|option --size is not for check|check reference --size 320x240
2|option --status is for wall only|stream "$work/clip.mp4" --status 1
2|bad value '0' for --status: expected seconds from 0.1|wall 2 "$work/clip.mp4" --status 0
2|bad value '0' for --duration: expected seconds above 0|play "$work/clip.mp4" --duration 0
2|play takes exactly one FILE|play "$work/clip.mp4" -- --headless
2|--record-suffix needs --record|stream "$work/clip.mp4" --record-suffix
2|--speed 2 holds the picture for good|--speed 2 play "$work/clip.mp4"
2|bad value '' for --module: the path is empty|play "$work/clip.mp4" --module=
1|cannot open $work/missing.mp4: No such file or directory|play "$work/missing.mp4" ${ref[*]}
1|cannot open $work/missing.ts: No such file or directory|stream "$work/missing.ts" ${ref[*]}
1|cannot load the plug-in module $work/nowhere/qv_orva_filter.so|play "$work/clip.mp4" --module "$work/nowhere/qv_orva_filter.so" --headless
1|does not export createSourceFilter|play "$work/clip.mp4" --module "$(scripted_lib scripted)" --headless
1|no playback library at $QV_TEST_ROOT/ThirdPart/orva/absent/liborva_reference.so|play "$work/clip.mp4" ${ref[*]} --tag absent --headless
1|Failed to get interface: ORVA_FILTER_OpenFile|play "$work/clip.mp4" ${ref[*]} --tag no_openfile --dll libscripted_orva.so --headless
1|file play of $work/clip.mp4 did not start (code 14308)|play "$work/clip.mp4" ${ref[*]} --tag no_playsound --dll libscripted_orva.so --headless
1|stream play of $work/clip.mp4 did not start (code 14604)|stream "$work/clip.mp4" ${ref[*]} --tag no_playsound --dll libscripted_orva.so --headless
1|does not load|check "$(scripted_lib not_a_library)"
1|no library file $work/none.so|check "$work/none.so"
EOF
  # Help wins over everything else on the line and is no error.
  for args in "--help" "help" "play $work/clip.mp4 -h --bogus"; do
    eval "set -- $args"
    run 0 "$@"
    has out "usage: qvplay COMMAND [options]"
    has out "Exit status: 0 success, 1 a failure at run time, 2 a bad command line."
  done
  # A failure at start leaves no summary behind it.
  run 1 play "$work/clip.mp4" "${ref[@]}" --tag absent --headless
  lacks out "summary:"
  ;;

check)
  unset DISPLAY
  make_clip "$work/clip.mp4" 2 320x240
  # The reference library through the default base of the build tree.
  run 0 check reference "$work/clip.mp4"
  for feature in "file play:   yes" "stream play: yes" "control:     yes" "sound:       yes" \
    "record:      yes" "snapshots:   yes" "frames:      yes" "statistics:  yes" \
    "required: all 13 present" "init: ok" "sample: open ok" "sample: snapshot ok" \
    "sample: ok" "verdict: usable by the plug-in"; do
    has out "$feature"
  done
  # tag | status | lines that must be there (;-separated)
  while IFS='|' read -r tag status lines; do
    [ -z "$tag" ] && continue
    run "$status" check "$(scripted_lib "$tag")"
    IFS=';' read -ra want <<<"$lines"
    for line in "${want[@]}"; do has out "$line"; done
  done <<'EOF'
scripted|0|functions: 29 of 29 present;file play:   yes;stream play: yes;init: ok;verdict: usable by the plug-in
no_playsound|1|file play:   no (missing PlaySound);stream play: no (missing PlaySound);sound:       no (missing PlaySound);record:      yes;init: ok;verdict: not usable by the plug-in
required_only|1|functions: 13 of 29 present;required: all 13 present;file play:   no (missing PlaySound, SetVolume);frames:      no (missing SetDecVideoCallBack);statistics:  no (missing GetLostPacketRate, ResetLostPacketRate);init: ok;verdict: not usable by the plug-in
no_stoprecord|0|record:      no (missing StopRecord);  record start:        yes;  record stop:         no (missing StopRecord);verdict: usable by the plug-in
no_decvideo|0|file play:   yes;stream play: yes;frames:      no (missing SetDecVideoCallBack);optional missing: SetDecVideoCallBack;verdict: usable by the plug-in
no_openfile|1|required: missing OpenFile; the plug-in refuses this library;file play:   no (the library is refused);verdict: not usable by the plug-in
not_a_library|1|library: 
EOF
  has err "does not load"
  # A library that can start neither way of playing is refused in words too.
  run 1 check "$(scripted_lib no_playsound)"
  has err "can start neither file nor stream play; the plug-in cannot use it"
  lacks out "verdict: usable"
  ;;

play)
  start_xvfb
  make_clip "$work/clip.mp4" 4 320x240
  # Defaults for module and base (the build tree); in the background so
  # that the window can be looked at while it plays.
  "${qv[@]}" play "$work/clip.mp4" --no-progress --seek 50 --snapshot "$work/pics/snap.jpg" \
    --snapshot-at 0.5 --frames --log "$work/qv.log" >"$work/out" 2>"$work/err" &
  bg_pid=$!
  for _ in $(seq 200); do grep -q "^snapshot: " "$work/out" && break; sleep 0.05; done
  has out "resized to the video, 320x240"
  window=$(sed -n 's/^window: \(0x[0-9a-f]*\) .*/\1/p' "$work/out" | head -n1)
  [ -n "$window" ] || fail "no window id printed"
  xwininfo -id "$window" | grep -q "Width: 320" || fail "window is not 320 wide"
  # The library draws into the host's window: the picture is not black.
  xwd -id "$window" -silent | convert xwd:- "$work/shot.png" || fail "no screenshot"
  mean=$(convert "$work/shot.png" -colorspace Gray -format '%[fx:int(mean*1000)]' info:)
  [ "$mean" -gt 100 ] || fail "window looks black (mean $mean/1000)"
  status=0
  wait "$bg_pid" || status=$?
  bg_pid=""
  [ "$status" -eq 0 ] || fail "qvplay play exited $status"
  has out "started: file play of $work/clip.mp4 on port 1"
  grep -q "^seek: 50% (from [0-9]*%)" "$work/out" || fail "no seek line"
  has out "ended: end of media"
  pos=$(value position)
  [ "${pos%\%}" -ge 99 ] || fail "played to $pos only"
  frames=$(value frames | cut -d' ' -f1)
  [ "$frames" -gt 10 ] && [ "$frames" -le 100 ] || fail "frames $frames out of range"
  has out "snapshots: 1"
  expect_picture "$work/pics/snap.jpg" mjpeg 320 240
  # The plug-in's log went to the file: start, seek and teardown.
  grep -q "ORVA_FILTER_OpenFile begin. file name is $work/clip.mp4" "$work/qv.log" ||
    fail "log lacks the open"
  grep -q "ORVA_FILTER_SetPlayTime begin" "$work/qv.log" || fail "log lacks the seek"
  grep -q "the render filter object is deleted." "$work/qv.log" || fail "log lacks the delete"
  # A file without video plays out by its position, sound on or off.
  ffmpeg -v error -y -f lavfi -i sine=frequency=440 -t 2 -c:a mp2 -f mpegts "$work/tone.ts" ||
    fail "ffmpeg could not make tone.ts"
  for sound in on off; do
    run 0 play "$work/tone.ts" "${ref[@]}" --headless --frames --sound "$sound"
    has out "ended: end of media"
    pos=$(value position)
    [ "${pos%\%}" -ge 95 ] || fail "tone with sound $sound played to $pos only"
  done
  ;;

keys)
  start_xvfb
  make_clip "$work/clip.mp4" 6 320x240
  "${qv[@]}" play "$work/clip.mp4" "${ref[@]}" --snapshot "$work/k.jpg" >"$work/out" 2>"$work/err" &
  bg_pid=$!
  # wait_for TEXT: until qvplay has printed TEXT (on stdout or stderr).
  wait_for() {
    for _ in $(seq 100); do
      grep -qF -- "$1" "$work/out" "$work/err" && return 0
      kill -0 "$bg_pid" 2>/dev/null || break
      sleep 0.05
    done
    fail "qvplay did not print: $1"
  }
  wait_for "snapshot: $work/k.jpg"
  window=$(sed -n 's/^window: \(0x[0-9a-f]*\) .*/\1/p' "$work/out" | head -n1)
  # key | what qvplay answers
  while IFS='|' read -r key answer; do
    "$SEND_KEY" "$window" "$key" || fail "could not press $key"
    wait_for "$answer"
  done <<EOF
Right|seek: 
p|snapshot: $work/k-key1.jpg
space|paused
space|playing
plus|speed: +1 steps
minus|speed: +0 steps
s|step: one frame
r|recording works in stream mode only
EOF
  "$SEND_KEY" "$window" q
  status=0
  wait "$bg_pid" || status=$?
  bg_pid=""
  [ "$status" -eq 0 ] || fail "qvplay exited $status after q"
  has out "ended: quit"
  has out "snapshots: 2"
  expect_picture "$work/k-key1.jpg" mjpeg 320 240
  ;;

control)
  unset DISPLAY
  export SDL_AUDIODRIVER=disk
  make_clip "$work/clip.mp4" 2 160x120
  # Sound plays at normal speed only: a faster run is silent even with sound on.
  # sound | speed code | audible
  while read -r sound speed audible_wanted; do
    export SDL_DISKAUDIOFILE="$work/audio-$sound-$speed.raw"
    run 0 play "$work/clip.mp4" "${ref[@]}" --headless --pause-at 0.5 --pause-for 0.3 --step 3 \
      --speed "$speed" --sound "$sound" --volume 80 --frames
    has out "pause: at 0."
    has out "step: 3 frames"
    has out "resume: at"
    has out "ended: end of media"
    lacks err "error"
    audible=0
    if [ -s "$SDL_DISKAUDIOFILE" ]; then
      audible=$(tr -d '\000' <"$SDL_DISKAUDIOFILE" | wc -c)
    fi
    case $audible_wanted in
      yes) [ "$audible" -gt 0 ] || fail "sound $sound at speed $speed: nothing audible" ;;
      no) [ "$audible" -eq 0 ] || fail "sound $sound at speed $speed: samples were played" ;;
    esac
  done <<'EOF'
on 12 yes
off 12 no
on 13 no
EOF
  ;;

stream)
  start_xvfb
  make_clip "$work/clip.ts" 3 320x240
  run 0 stream "$work/clip.ts" "${ref[@]}" --record "$work/rec/out" --record-suffix \
    --raw-out "$work/raw.ts" --lost --frames
  has out "started: stream play of $work/clip.ts on port 1"
  has out "record: $work/rec/out.reference"
  has out "ended: end of media"
  # Every packet reached the host's output unchanged, in order.
  cmp -s "$work/clip.ts" "$work/raw.ts" || fail "raw output differs from the input"
  size=$(stat -c %s "$work/clip.ts")
  has out "raw: $work/raw.ts ($size bytes in"
  has out "pushed: $size bytes in"
  has out "lost: 0 of $((size / 188)) packets"
  # The plug-in has no way to tell the library that the stream ended, so the
  # last frames (whose packets nothing follows) stay in the library's demuxer:
  # up to 2 frames short, never more than the stream.
  want=$(frames_of "$work/clip.ts")
  got=$(frames_of "$work/rec/out.reference")
  [ -n "$got" ] && [ "$got" -ge $((want - 2)) ] && [ "$got" -le "$want" ] ||
    fail "record has ${got:-no} frames, the stream $want"
  [ "$(probe "$work/rec/out.reference" width)" = 320 ] || fail "record is not 320 wide"
  frames=$(value frames | cut -d' ' -f1)
  [ "$frames" -ge $((want - 2)) ] || fail "decoded $frames of $want frames"
  # Either live choice plays; the progress line shows the live delay in use.
  for live in smooth lowest; do
    run 0 stream "$work/clip.ts" --module "$QV_MODULE_PATH" --base "$QV_TEST_ROOT" \
      --live "$live" --progress --headless
    has out "ended: end of media"
    has out "  delay "
  done
  ;;

series)
  unset DISPLAY
  make_clip "$work/clip.mp4" 3 320x240
  run 0 play "$work/clip.mp4" "${ref[@]}" --headless --series "$work/series/s.bmp,150,4"
  has out "series: started, 4 pictures every 150 ms into $work/series/s.bmp"
  has out "series: code 20 (finished)"
  lacks out "series: code 19"
  has out "series: 4 pictures, finished"
  # Attempts before the first frame use up numbers (s, s_2, ...) but leave
  # no file: exactly four pictures, whatever their numbers.
  pictures=("$work"/series/s*.bmp)
  [ "${#pictures[@]}" -eq 4 ] || fail "${#pictures[@]} pictures instead of 4: ${pictures[*]}"
  for p in "${pictures[@]}"; do expect_picture "$p" bmp 320 240; done
  ;;

paths)
  unset DISPLAY
  make_clip "$work/clip.mp4" 2 320x240
  make_clip "$work/clip.ts" 2 320x240
  # Output paths as a user types them, relative to where qvplay runs; a
  # picture the plug-in cannot write ends the run with status 1.
  mkdir "$work/here"
  cd "$work/here"
  # status | file the message is in (out, err) | message | arguments
  while IFS='|' read -r status where message args; do
    [ -z "$status" ] && continue
    eval "set -- $args"
    run "$status" "$@" "${ref[@]}" --headless
    has "$where" "$message"
  done <<EOF
0|out|snapshot: $work/here/shot.jpg (|play "$work/clip.mp4" --snapshot shot.jpg --duration 1
0|out|snapshot: $work/here/sub/shot.bmp (|play "$work/clip.mp4" --snapshot ./sub/shot.bmp --duration 1
0|out|series: 2 pictures, finished|play "$work/clip.mp4" --series s.jpg,200,2 --duration 1
0|out|record: $work/here/rec.ts|stream "$work/clip.ts" --record rec.ts
0|out|raw: $work/here/raw.ts (|stream "$work/clip.ts" --raw-out raw.ts
0|out|log: $work/here/qv.log|play "$work/clip.mp4" --log qv.log --duration 1
1|err|snapshot failed (code|play "$work/clip.mp4" --snapshot "$work/clip.mp4/shot.jpg" --duration 1
1|err|the snapshot series took no picture into $work/clip.mp4/s.jpg|play "$work/clip.mp4" --series "$work/clip.mp4/s.jpg,200,2" --duration 1.5
EOF
  expect_picture "$work/here/shot.jpg" mjpeg 320 240
  expect_picture "$work/here/sub/shot.bmp" bmp 320 240
  expect_picture "$work/here/s.jpg" mjpeg 320 240
  [ "$(probe "$work/here/rec.ts" width)" = 320 ] || fail "the relative record is no video"
  cmp -s "$work/clip.ts" "$work/here/raw.ts" || fail "the relative raw output differs"
  [ -s "$work/here/qv.log" ] || fail "the relative log is empty"
  cd "$work"
  ;;

wall)
  start_xvfb
  make_clip "$work/a.mp4" 2 320x240
  make_clip "$work/b.ts" 2 320x240
  run 0 wall 4 "$work/a.mp4" "$work/b.ts" "${ref[@]}" --size 160x120 --status 0.5
  has out "(2 x 2 cells of 160x120)"
  has out "wall: ended (all ports played out)"
  for port in 1 2 3 4; do
    line=$(grep "^port $port: " "$work/out") || fail "no line for port $port"
    frames=$(sed 's/.*, \([0-9]*\) frames.*/\1/' <<<"$line")
    [ "$frames" -ge 45 ] || fail "port $port decoded $frames of 50 frames"
  done
  grep -q "^port 2: $work/b.ts, " "$work/out" || fail "files are not cycled"
  # --status: each port's line every half second, frames rising, no gap while the
  # clip plays (its end is waited for a second).
  for port in 1 2 3 4; do
    grep "^status [0-9.]* s port $port: " "$work/out" >"$work/status$port" || fail "no status of port $port"
    [ "$(wc -l <"$work/status$port")" -ge 3 ] || fail "port $port: $(wc -l <"$work/status$port") status lines in 2 s"
    awk '{ f = $6 + 0; if (f < last) bad = 1; last = f; t = $2; sub(/.*longest gap /, ""); if (t < 2 && $1 + 0 > 0.5) bad = 1 }
      END { exit bad }' "$work/status$port" || fail "port $port: $(cat "$work/status$port")"
  done
  grep -q "^status [0-9.]* s port 2: [0-9]* frames, longest gap [0-9.]* s, lost 0 of 0$" "$work/out" \
    || fail "a file port's status counts no packets: $(grep "port 2:" "$work/out" | head -n 2)"
  grep -q "^total: 4 ports, [0-9]* frames, [0-9.]* fps" "$work/out" || fail "no total line"
  ;;

sound)
  # File play with sound on hears its tone from the first sample, and
  # --frames counts every frame, though the plug-in takes both only once
  # play has started.
  unset DISPLAY
  export SDL_AUDIODRIVER=disk DBUS_SESSION_BUS_ADDRESS=disabled:
  make_clip "$work/clip.mp4" 3 160x120
  tone=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 \
    "$work/clip.mp4")
  for sound in on off; do
    export SDL_DISKAUDIOFILE="$work/audio-$sound.raw"
    rm -f "$SDL_DISKAUDIOFILE"
    run 0 play "$work/clip.mp4" "${ref[@]}" --headless --sound "$sound" --volume 100 --frames
    has out "ended: end of media"
    lacks err "error"
    frames=$(value frames | cut -d' ' -f1)
    [ "$frames" = "$(frames_of "$work/clip.mp4")" ] ||
      fail "sound $sound: $frames frames counted of $(frames_of "$work/clip.mp4")"
    heard=0
    if [ -s "$SDL_DISKAUDIOFILE" ]; then
      heard=$(od -An -v -td2 -w4 "$SDL_DISKAUDIOFILE" | awk '$1 != 0 || $2 != 0 { n++ } END { print n + 0 }')
    fi
    case $sound in
      on) awk -v h="$heard" -v t="$tone" 'BEGIN { exit !(h >= 0.99 * t * 48000) }' ||
        fail "sound on: $heard frames of tone heard, the clip has $tone s" ;;
      off) [ "$heard" -eq 0 ] || fail "sound off: $heard frames were played" ;;
    esac
  done
  ;;

memory)
  # A wall under an address-space limit (ulimit -v, a table of headrooms
  # above what one port takes): qvplay never aborts; each port either
  # decodes every frame of its clip or is named with the memory reason;
  # the run ends with status 1.
  unset DISPLAY
  make_clip "$work/m.ts" 2 1280x720
  # One malloc arena and 1 MiB thread stacks, so that the address space in
  # use follows what is held (glibc reserves 64 MiB of it for each arena
  # and 8 MiB for each of qvplay's port threads otherwise).
  export MALLOC_ARENA_MAX=1
  ulimit -s 1024
  peak_vm() {  # qvplay-arguments...: the highest VmPeak (KiB) seen while it ran
    "${qv[@]}" "$@" >/dev/null 2>&1 &
    local pid=$! peak=0 v
    while kill -0 "$pid" 2>/dev/null; do
      v=$(awk '/^VmPeak/ {print $2}' "/proc/$pid/status" 2>/dev/null)
      [ -n "$v" ] && [ "$v" -gt "$peak" ] && peak=$v
      sleep 0.05
    done
    wait "$pid" || true
    echo "$peak"
  }
  wall_args=(--stream --headless --fast "${ref[@]}")
  one=$(peak_vm wall 1 "$work/m.ts" "${wall_args[@]}")
  two=$(peak_vm wall 2 "$work/m.ts" "${wall_args[@]}")
  per_port=$((two - one))
  [ "$per_port" -gt 0 ] || fail "no address space measured per port ($one, $two KiB)"
  for ports in 3 6; do
    got=0
    (ulimit -v $((one + ports * per_port)) && exec "${qv[@]}" wall 16 "$work/m.ts" \
      "${wall_args[@]}") >"$work/out" 2>"$work/err" || got=$?
    [ "$got" -eq 1 ] || fail "room for $ports ports: qvplay exited $got, expected 1 ($(tail -3 "$work/err"))"
    check_memory_wall 16 48 50 "room for $ports ports: "
  done
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS [$case_name]"
