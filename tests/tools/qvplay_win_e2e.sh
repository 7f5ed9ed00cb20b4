#!/usr/bin/env bash
# End-to-end runs of qvplay.exe under Wine: the Windows module, the scripted
# and reference libraries built for Windows, clips made here with the native
# ffmpeg, pictures checked with the native ffprobe and ImageMagick.
#
# usage: qvplay_win_e2e.sh CASE
#   CASE: cli | check | play | stream | udp | memory | installed
# environment: QVPLAY (qvplay.exe), WINE, QV_MODULE_PATH (the module's DLL),
#   QV_TEST_ROOT (the directory holding ThirdPart), QVWIN_REFERENCE (the
#   reference library's file name under ThirdPart/orva/reference, empty when
#   the build has none), QVWIN_X11_PREFIX (the Wine prefix of the window
#   cases), QVWIN_BUILD (the build tree, for the installed case), and the
#   Wine environment scripts/test-windows exports.
set -eu

case_name=${1:?usage: qvplay_win_e2e.sh CASE}
: "${QVPLAY:?}" "${WINE:?}" "${QV_MODULE_PATH:?}" "${QV_TEST_ROOT:?}" "${QVWIN_X11_PREFIX:?}"
for tool in ffmpeg ffprobe convert Xvfb xwininfo; do
  command -v "$tool" >/dev/null || { echo "qvplay_win_e2e: $tool is missing (scripts/setup)" >&2; exit 1; }
done

. "$(dirname "$0")/e2e_common.sh"
own_server=""
# Ends every program of the window cases' prefix, and its server.
end_own_server() { [ -z "$own_server" ] || WINEPREFIX="$own_server" wineserver -k 2>/dev/null; }
extra_cleanup=end_own_server

# Wine's desktop takes its display driver from the first program of the
# session, so a window case cannot share the suites' prefix (whose server
# may run without a display): it has a prefix of its own, whose server is
# started here on a display of our own and ended with the case. ctest runs
# these cases one at a time (a resource lock).
start_window_session() {
  start_xvfb
  export WINEPREFIX="$QVWIN_X11_PREFIX" WINEARCH=win32
  mkdir -p "$WINEPREFIX"
  wineserver -k 2>/dev/null || true
  own_server=$WINEPREFIX
  wineserver -p || fail "wineserver did not start"
  "$WINE" wineboot -u </dev/null >/dev/null 2>&1 || fail "wineboot"
}

# A clip of four plain quarters (red, green, blue, white) at 25 fps.
make_quad() {
  local file=$1 seconds=$2 fmt=()
  case "$file" in *.ts) fmt=(-f mpegts -muxdelay 0 -muxpreload 0) ;; esac
  ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=160x120:r=25 \
    -f lavfi -i color=c=0x00ff00:s=160x120:r=25 -f lavfi -i color=c=blue:s=160x120:r=25 \
    -f lavfi -i color=c=white:s=160x120:r=25 \
    -filter_complex '[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack' -t "$seconds" \
    -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -g 25 "${fmt[@]}" "$file" ||
    fail "ffmpeg could not make $file"
}

# run EXPECTED_STATUS qvplay-arguments...: output in $work/out and $work/err,
# without the carriage returns of Windows' text mode.
run() {
  local want=$1 got=0
  shift
  "$WINE" "$QVPLAY" "$@" >"$work/out.raw" 2>"$work/err.raw" </dev/null || got=$?
  text_output
  [ "$got" -eq "$want" ] || fail "qvplay.exe $* exited $got, expected $want"
}

text_output() {
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
}

# finish_background WHAT: waits for the qvplay.exe started in the
# background (output in $work/*.raw), which must end with status 0.
finish_background() {
  local status=0
  wait "$bg_pid" || status=$?
  bg_pid=""
  text_output
  [ "$status" -eq 0 ] || fail "qvplay.exe $1 exited $status"
}

# expect_quad PICTURE CODEC: the picture is 320x240 of CODEC, and the
# middle of each quarter has that quarter's colour.
expect_quad() {
  local file=$1 codec=$2 got
  [ -s "$file" ] || fail "picture $file missing or empty"
  got=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height \
    -of csv=p=0 "$file" | tr -d '\r')
  [ "$got" = "$codec,320,240" ] || fail "$file is $got, not $codec,320,240"
  expect_colours "$file" "80,60 255,0,0" "240,60 0,255,0" "80,180 0,0,255" "240,180 255,255,255"
}

# expect_colours PICTURE "X,Y R,G,B"...: each point within 48 of its colour
# in every channel (JPEG and the YUV round trip move plain colours a little).
expect_colours() {
  local file=$1 point want got
  shift
  for point in "$@"; do
    read -r xy want <<<"$point"
    got=$(convert "$file" -format "%[fx:int(255*p{$xy}.r)],%[fx:int(255*p{$xy}.g)],%[fx:int(255*p{$xy}.b)]" info:) ||
      fail "cannot read $file"
    awk -F, -v a="$want" -v b="$got" 'BEGIN {
      split(a, w, ","); split(b, g, ",")
      for (i = 1; i <= 3; i++) { d = w[i] - g[i]; if (d < 0) d = -d; if (d > 48) exit 1 }
    }' || fail "$file at $xy is $got, expected about $want"
  done
}

need_reference() {
  [ -n "${QVWIN_REFERENCE:-}" ] || fail "this build has no Windows reference library"
  [ -f "$QV_TEST_ROOT/ThirdPart/orva/reference/$QVWIN_REFERENCE" ] ||
    fail "no $QV_TEST_ROOT/ThirdPart/orva/reference/$QVWIN_REFERENCE"
}

ref=(--module "$QV_MODULE_PATH" --base "$QV_TEST_ROOT" --no-progress)
scripted_lib() { echo "$QV_TEST_ROOT/ThirdPart/orva/$1/scripted_orva.dll"; }

case "$case_name" in
cli)
  unset DISPLAY
  make_quad "$work/clip.mp4" 1
  expect_statuses <<EOF
2|unknown option '--bogus'|play "$work/clip.mp4" --bogus
2|bad value '5' for --speed|play "$work/clip.mp4" --speed 5
2|play takes a file; watch a live source with stream udp://127.0.0.1:5000|play udp://127.0.0.1:5000
2|cannot receive srt://127.0.0.1:9000: this build's FFmpeg has no SRT protocol|stream srt://127.0.0.1:9000 --headless
2|cannot receive srt://:9000?mode=listener: this build's FFmpeg has no SRT protocol|wall 2 srt://:9000?mode=listener
2|unknown scheme 'http'|stream http://127.0.0.1:8000/x
1|cannot open $work/missing.mp4|play "$work/missing.mp4" ${ref[*]} --headless
1|cannot load the plug-in module $work/nowhere/qv_orva_filter.dll|play "$work/clip.mp4" --module "$work/nowhere/qv_orva_filter.dll" --headless
1|does not export createSourceFilter|play "$work/clip.mp4" --module "$(scripted_lib scripted)" --headless
1|no playback library at $QV_TEST_ROOT/ThirdPart/orva/absent/|play "$work/clip.mp4" ${ref[*]} --tag absent --headless
1|Failed to get interface: ORVA_FILTER_OpenFile|play "$work/clip.mp4" ${ref[*]} --tag no_openfile --dll scripted_orva.dll --headless
1|cannot resolve host 'no-such-host.invalid' of udp://no-such-host.invalid:5000|stream udp://no-such-host.invalid:5000 ${ref[*]} --tag scripted --dll scripted_orva.dll --headless
EOF
  run 0 --help
  has out "usage: qvplay COMMAND [options]"
  has out "--dll NAME           library file name (default ${QVWIN_REFERENCE:-orva_reference.dll})"
  # A port that is free: the source binds to it and prints where.
  run 1 stream udp://127.0.0.1:0 "${ref[@]}" --tag scripted --dll scripted_orva.dll --headless \
    --timeout 1
  grep -q "^source: udp://127.0.0.1:0 on 127.0.0.1:[1-9][0-9]*$" "$work/out" || fail "no bound port"
  has err "no data from udp://127.0.0.1:0 for 1."
  ;;

check)
  unset DISPLAY
  # tag | status | lines that must be there (;-separated). The scripted
  # libraries export __stdcall functions under their plain names; with_dep
  # imports a DLL that lies only beside it.
  while IFS='|' read -r tag status lines; do
    [ -z "$tag" ] && continue
    run "$status" check "$(scripted_lib "$tag")"
    IFS=';' read -ra want <<<"$lines"
    for line in "${want[@]}"; do has out "$line"; done
  done <<'EOF'
scripted|0|functions: 29 of 29 present;file play:   yes;stream play: yes;init: ok;verdict: usable by the plug-in
with_dep|0|functions: 29 of 29 present;init: ok;verdict: usable by the plug-in
no_openfile|1|required: missing OpenFile; the plug-in refuses this library;file play:   no (the library is refused);verdict: not usable by the plug-in
no_playsound|1|file play:   no (missing PlaySound);stream play: no (missing PlaySound);init: ok;verdict: not usable by the plug-in
required_only|1|functions: 13 of 29 present;required: all 13 present;frames:      no (missing SetDecVideoCallBack);verdict: not usable by the plug-in
no_decvideo|0|frames:      no (missing SetDecVideoCallBack);optional missing: SetDecVideoCallBack;verdict: usable by the plug-in
not_a_library|1|library: 
EOF
  has err "does not load"
  run 1 check "$work/none.dll"
  has err "no library file $work/none.dll"
  # A bare tag names the library the plug-in would load for it.
  run 0 check scripted --dll scripted_orva.dll
  has out "library: $(scripted_lib scripted)"
  if [ -n "${QVWIN_REFERENCE:-}" ]; then
    need_reference
    make_quad "$work/clip.mp4" 2
    run 0 check reference "$work/clip.mp4"
    for line in "required: all 13 present" "file play:   yes" "stream play: yes" "init: ok" \
      "sample: open ok" "sample: snapshot ok" "sample: ok" "verdict: usable by the plug-in"; do
      has out "$line"
    done
  fi
  ;;

play)
  need_reference
  start_window_session
  export SDL_AUDIODRIVER=dummy
  make_quad "$work/clip.mp4" 3
  "$WINE" "$QVPLAY" play "$work/clip.mp4" "${ref[@]}" --frames --snapshot "$work/pics/snap.jpg" \
    --snapshot-at 0.5 </dev/null >"$work/out.raw" 2>"$work/err.raw" &
  bg_pid=$!
  for _ in $(seq 300); do grep -q "^snapshot: " "$work/out.raw" && break; sleep 0.05; done
  # The library draws into qvplay's Win32 window: its X window shows the quarters.
  xid=$(xwininfo -root -tree | grep -F "\"qvplay - $work/clip.mp4\": " | awk '{ print $1; exit }')
  [ -n "$xid" ] || fail "no window titled qvplay - $work/clip.mp4"
  xwininfo -id "$xid" | grep -q "Width: 320" || fail "the window is not 320 wide"
  sleep 0.3
  import -window "$xid" "$work/shot.png" || fail "no screenshot"
  expect_colours "$work/shot.png" "80,60 255,0,0" "240,60 0,255,0" "80,180 0,0,255" \
    "240,180 255,255,255"
  finish_background play
  grep -q "^window: 0x[0-9a-f]* .* on the desktop" "$work/out" || fail "no window line"
  has out "started: file play of $work/clip.mp4 on port 1"
  has out "ended: end of media"
  frames=$(value frames | cut -d' ' -f1)
  [ "$frames" -ge 60 ] && [ "$frames" -le 75 ] || fail "decoded $frames of 75 frames"
  has out "snapshots: 1"
  expect_quad "$work/pics/snap.jpg" mjpeg
  ;;

stream)
  need_reference
  unset DISPLAY
  export SDL_AUDIODRIVER=dummy
  make_quad "$work/clip.ts" 3
  run 0 stream "$work/clip.ts" "${ref[@]}" --headless --frames --lost \
    --snapshot "$work/snap.bmp" --snapshot-at 1
  has out "started: stream play of $work/clip.ts on port 1"
  has out "ended: end of media"
  size=$(stat -c %s "$work/clip.ts")
  has out "pushed: $size bytes in"
  has out "lost: 0 of $((size / 188)) packets"
  frames=$(value frames | cut -d' ' -f1)
  [ "$frames" -ge 70 ] || fail "decoded $frames of 75 frames"
  expect_quad "$work/snap.bmp" bmp
  ;;

udp)
  need_reference
  unset DISPLAY
  export SDL_AUDIODRIVER=dummy
  make_quad "$work/live.ts" 4
  # Port 0: qvplay binds a free port and says which; the native ffmpeg
  # sends to it at the clip's pace, and is done before qvplay stops.
  "$WINE" "$QVPLAY" stream udp://127.0.0.1:0 "${ref[@]}" --headless --frames --lost --duration 6 \
    --snapshot "$work/snap.jpg" --snapshot-at 2 </dev/null >"$work/out.raw" 2>"$work/err.raw" &
  bg_pid=$!
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^source: udp:.* on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/out.raw")
    [ -n "$port" ] && break
    kill -0 "$bg_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || fail "qvplay.exe did not say where it receives"
  ffmpeg -nostdin -v error -re -i "$work/live.ts" -c copy -f mpegts \
    "udp://127.0.0.1:$port?pkt_size=1316" || fail "ffmpeg could not send"
  finish_background "stream udp"
  has out "started: stream play of udp://127.0.0.1:0 on port 1"
  has out "ended: duration reached"
  # Every datagram arrived (loopback) and went to the plug-in whole.
  size=$(stat -c %s "$work/live.ts")
  has out "received: $size bytes in"
  has out "pushed: $size bytes in"
  has out "lost: 0 of $((size / 188)) packets"
  frames=$(value frames | cut -d' ' -f1)
  [ "$frames" -ge 90 ] && [ "$frames" -le 100 ] || fail "decoded $frames of 100 frames"
  expect_quad "$work/snap.jpg" mjpeg
  ;;

memory)
  # A wall of 2160p ports at 2 fps in the 2 GiB of qvplay.exe (not
  # large-address-aware): more ports than the address space holds. The
  # program never aborts; each port decodes every frame of its clip or is
  # named with the memory reason; the run ends with status 1.
  need_reference
  unset DISPLAY
  export SDL_AUDIODRIVER=dummy
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=2 -t 3 -c:v libx264 \
    -preset ultrafast -g 4 -bf 0 -refs 1 -pix_fmt yuv420p -f mpegts "$work/uhd.ts" ||
    fail "ffmpeg could not make $work/uhd.ts"
  run 1 wall 64 "$work/uhd.ts" "${ref[@]}" --stream --headless
  check_memory_wall 64 6 6 ""
  ;;

installed)
  # The folder a user copies, run as it is: qvplay.exe finds the module,
  # the ThirdPart tree and the reference library's tag by itself.
  need_reference
  unset DISPLAY
  export SDL_AUDIODRIVER=dummy
  : "${QVWIN_BUILD:?}"
  cmake --install "$QVWIN_BUILD" --prefix "$work/inst" >"$work/install.log" 2>&1 ||
    fail "cmake --install: $(tail -n 5 "$work/install.log")"
  [ -f "$work/inst/bin/ThirdPart/orva/ref/$QVWIN_REFERENCE" ] || fail "the install has no ThirdPart/orva/ref"
  make_quad "$work/clip.mp4" 2
  QVPLAY="$work/inst/bin/qvplay.exe"
  run 0 play "$work/clip.mp4" --headless --frames --no-progress --snapshot "$work/snap.jpg"
  has out "started: file play of $work/clip.mp4 on port 1"
  has out "ended: end of media"
  frames=$(value frames | cut -d' ' -f1)
  [ "$frames" -ge 40 ] && [ "$frames" -le 50 ] || fail "decoded $frames of 50 frames"
  expect_quad "$work/snap.jpg" mjpeg
  run 0 check ref "$work/clip.mp4"
  has out "ThirdPart/orva/ref/$QVWIN_REFERENCE"
  has out "verdict: usable by the plug-in"
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS [$case_name]"
