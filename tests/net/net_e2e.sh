#!/usr/bin/env bash
# qvplay watching live streams through the plug-in: ffmpeg sends clips made
# here over UDP, RTP and SRT, a lossy relay drops a seeded choice of
# datagrams, an RTSP server serves a clip; everything on 127.0.0.1, and
# every process started here ends by itself or at the cleanup.
#
# usage: net_e2e.sh CASE
#   CASE: udp | rtp | srt | loss_udp | loss_rtp | reorder_rtp | reconnect | rtsp | waiting |
#         no_video | wall | bad_input
# environment: QVPLAY, QV_MODULE_PATH, QV_TEST_ROOT, RELAY (the lossy
#   relay), RTSP_SERVER (the test's RTSP server), QVPLAY_PRELOAD (see
#   CMakeLists.txt)
set -eu

case_name=${1:?usage: net_e2e.sh CASE}
: "${QVPLAY:?}" "${QV_MODULE_PATH:?}" "${QV_TEST_ROOT:?}" "${RELAY:?}" "${RTSP_SERVER:?}"

work=$(mktemp -d "${TMPDIR:-/tmp}/qvplay-net.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

fail() {
  echo "FAIL [$case_name]: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# A display of our own: Xvfb picks a free number and tells it through fd 3.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.05
  done
  [ -s "$work/display" ] || fail "Xvfb gave no display number"
  export DISPLAY=":$(head -n1 "$work/display")"
}

# clip FILE SECONDS SIZE [ffmpeg options...]: testsrc2 at 25 fps, H.264
# without B-frames (as a live encoder sends it) and AAC.
clip() {
  local file=$1 seconds=$2 size=$3 fmt=(-f mpegts)
  shift 3
  case "$file" in *.mp4) fmt=() ;; esac
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -f lavfi -i sine=frequency=440 \
    -t "$seconds" -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p \
    -c:a aac -shortest "$@" "${fmt[@]}" "$file" || fail "ffmpeg could not make $file"
}

# send FILE URL: ffmpeg pushes FILE at its own pace, as a live encoder does.
send() { ffmpeg -v error -nostdin -re -i "$1" -c copy -f "${3:-mpegts}" "$2" </dev/null; }

qv=("$QVPLAY")
if [ -n "${QVPLAY_PRELOAD:-}" ]; then
  qv=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    "LD_PRELOAD=$QVPLAY_PRELOAD" "$QVPLAY")
fi
# Not a terminal: no progress line unless --progress asks for it.
ref=(--module "$QV_MODULE_PATH" --base "$QV_TEST_ROOT")

# start NAME qvplay-arguments...: qvplay in the background, output in
# $work/NAME.out and .err; $qv_pid is its process.
start() {
  local name=$1
  shift
  "${qv[@]}" "$@" "${ref[@]}" >"$work/$name.out" 2>"$work/$name.err" &
  qv_pid=$!
  pids+=("$qv_pid")
}
# quiet ERR_FILE: qvplay's stderr holds its own lines only, no raw FFmpeg
# line ("[name @ 0x...] ...").
quiet() {
  ! grep -q '^\[[A-Za-z0-9_:. -]* @ 0x[0-9a-f]*\]' "$work/$1" || fail "raw FFmpeg lines in $1"
}
# finish NAME EXPECTED_STATUS: waits for the qvplay started as NAME.
finish() {
  local got=0
  wait "$qv_pid" || got=$?
  [ "$got" -eq "$2" ] || fail "qvplay ($1) exited $got, expected $2"
  quiet "$1.err"
}
# port_of NAME: the port that qvplay NAME receives on, once it says so.
port_of() {
  for _ in $(seq 200); do
    local p
    p=$(sed -n 's/^source: .* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$1.out")
    [ -n "$p" ] && { echo "$p"; return 0; }
    kill -0 "$qv_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "qvplay ($1) did not say where it receives"
}

has() { grep -qF -- "$2" "$work/$1" || fail "$1 lacks: $2"; }
# value NAME KEY: the text after "  KEY: " in qvplay NAME's summary.
value() { sed -n "s/^  $2: //p" "$work/$1.out" | head -n1; }
frames_of() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1" 2>/dev/null | head -n1 | tr -d ',\r'
}
probe() {
  ffprobe -v error -select_streams v:0 -show_entries "stream=$2" -of csv=p=0 "$1" 2>/dev/null |
    head -n1 | tr -d ',\r'
}

# watched NAME CLIP: qvplay NAME showed every frame of CLIP (the last ones
# may wait in the library's demuxer, as no packet follows them), took its
# snapshot and recorded the frames.
watched() {
  local want got
  want=$(frames_of "$2")
  got=$(value "$1" frames | cut -d' ' -f1)
  [ -n "$got" ] && [ "$got" -ge $((want - 2)) ] || fail "$1 showed ${got:-no} of $want frames"
  has "$1.out" "snapshot: $work/$1.jpg ("
  [ "$(probe "$work/$1.jpg" codec_name)" = mjpeg ] || fail "$1: no JPEG snapshot"
  [ "$(probe "$work/$1.jpg" width)" = 320 ] || fail "$1: snapshot is not 320 wide"
  got=$(frames_of "$work/$1-rec.ts")
  [ -n "$got" ] && [ "$got" -ge $((want - 2)) ] && [ "$got" -le "$want" ] ||
    fail "$1: the record holds ${got:-no} of $want frames"
}
watch_opts() { echo --frames --duration "$2" --snapshot "$work/$1.jpg" --record "$work/$1-rec.ts"; }

# lossy SCHEME HEADER_BYTES [REORDER_PERMILLE]: the clip through a relay
# that drops 1% of the datagrams (and holds back others to send them a few
# datagrams later); the plug-in's lost packets match the TS packets dropped.
lossy() {
  local scheme=$1 header=$2 reorder=${3:-0} format=mpegts gaps=""
  [ "$scheme" = rtp ] && format=rtp_mpegts
  clip "$work/clip.ts" 8 320x240
  start lossy stream "$scheme://127.0.0.1:0" --headless --frames --duration 10.5 --progress
  local port
  port=$(port_of lossy)
  "$RELAY" "$port" 10 20261223 "$header" "$reorder" >"$work/relay.out" 2>"$work/relay.err" &
  local relay=$!
  pids+=("$relay")
  for _ in $(seq 100); do grep -q '^port ' "$work/relay.out" && break; sleep 0.05; done
  local relay_port
  relay_port=$(sed -n 's/^port //p' "$work/relay.out")
  [ -n "$relay_port" ] || fail "the relay did not start"
  local url="$scheme://127.0.0.1:$relay_port"
  [ "$scheme" = udp ] && url="$url?pkt_size=1316"
  send "$work/clip.ts" "$url" "$format" || fail "ffmpeg could not send"
  wait "$relay" || fail "the relay failed"
  finish lossy 0
  read -r datagrams _ _ ts_packets _ <<<"$(sed -n 's/^dropped //p' "$work/relay.out")"
  [ "${datagrams:-0}" -ge 3 ] || fail "the relay dropped only ${datagrams:-no} datagrams"
  local lost
  lost=$(value lossy lost | cut -d' ' -f1)
  [ -n "$lost" ] || fail "no lost-packet statistics"
  # Within 10% of the TS packets dropped.
  [ $((lost * 10)) -ge $((ts_packets * 9)) ] && [ $((lost * 10)) -le $((ts_packets * 11)) ] ||
    fail "the plug-in counts $lost lost packets, the relay dropped $ts_packets"
  if [ "$scheme" = rtp ]; then
    has lossy.out "  rtp: "
    gaps=$(value lossy rtp | sed 's/.*, \([0-9]*\) gaps.*/\1/')
    [ "$gaps" = "$datagrams" ] || fail "RTP gaps $gaps, datagrams dropped $datagrams"
    # What came out of order came within the jitter wait: put back, not late.
    local held_back late put_back
    held_back=$(sed -n 's/^reordered //p' "$work/relay.out")
    late=$(value lossy rtp | sed 's/.*, \([0-9]*\) late.*/\1/')
    put_back=$(value lossy rtp | sed 's/.*, \([0-9]*\) reordered.*/\1/')
    [ "$late" = 0 ] || fail "RTP: $late datagrams late on a link that delays some by 40 ms"
    # A datagram held back while nothing else came was overtaken by none.
    [ "$put_back" -le "$held_back" ] && { [ "$held_back" = 0 ] || [ "$put_back" -gt 0 ]; } ||
      fail "RTP put $put_back datagrams back in order, the relay held back $held_back"
  fi
  # The progress line showed what came in, and the losses.
  local rx='rx [0-9.]* Mbit/s [0-9]* pkts'
  [ "$scheme" = rtp ] && rx="$rx gaps [0-9]* late [0-9]* dup [0-9]*"
  tr '\r' '\n' <"$work/lossy.out" | grep -q " fps  $rx  lost [0-9]*/[0-9]*" ||
    fail "no progress line with the received rate, packets and losses"
  # Frames kept flowing past the losses.
  local want got
  want=$(frames_of "$work/clip.ts")
  got=$(value lossy frames | cut -d' ' -f1)
  [ "$got" -ge $((want * 9 / 10)) ] || fail "only $got of $want frames through the loss"
  echo "dropped $datagrams datagrams, $ts_packets TS packets; the plug-in lost $lost;" \
    "$got of $want frames; ${gaps:-no} RTP gaps; ${put_back:-no} put back in order"
}

case "$case_name" in
udp | rtp)
  start_xvfb
  clip "$work/clip.ts" 3 320x240
  # shellcheck disable=SC2046
  start "$case_name" stream "$case_name://127.0.0.1:0" $(watch_opts "$case_name" 6)
  port=$(port_of "$case_name")
  if [ "$case_name" = udp ]; then
    send "$work/clip.ts" "udp://127.0.0.1:$port?pkt_size=1316" || fail "ffmpeg could not send"
  else
    send "$work/clip.ts" "rtp://127.0.0.1:$port" rtp_mpegts || fail "ffmpeg could not send"
  fi
  finish "$case_name" 0
  has "$case_name.out" "started: stream play of $case_name://127.0.0.1:0 on port 1"
  has "$case_name.out" "ended: duration reached"
  watched "$case_name" "$work/clip.ts"
  has "$case_name.out" "  lost: 0 of "
  if [ "$case_name" = udp ]; then
    # ffmpeg sent the clip's packets as they are.
    size=$(stat -c %s "$work/clip.ts")
    has udp.out "  received: $size bytes in"
    has udp.out "  lost: 0 of $((size / 188)) packets"
  else
    has rtp.out " 0 gaps (lost datagrams), 0 late, 0 malformed"
  fi
  ;;

srt)
  start_xvfb
  clip "$work/clip.ts" 3 320x240
  # qvplay listens and ffmpeg calls (lingering so that its last packets
  # arrive before it closes) ...
  port=$("$RELAY" --free-port)
  # shellcheck disable=SC2046
  start srt stream "srt://127.0.0.1:$port?mode=listener" $(watch_opts srt 6)
  for _ in $(seq 100); do grep -q "^source: " "$work/srt.out" && break; sleep 0.05; done
  has srt.out "source: srt://127.0.0.1:$port?mode=listener (listening)"
  send "$work/clip.ts" "srt://127.0.0.1:$port?mode=caller&linger=2" || fail "ffmpeg could not send"
  finish srt 0
  watched srt "$work/clip.ts"
  has srt.out "  connections: 1"
  # ... and qvplay calls a listening ffmpeg.
  port=$("$RELAY" --free-port)
  send "$work/clip.ts" "srt://127.0.0.1:$port?mode=listener&linger=2" &
  pids+=($!)
  start caller stream "srt://127.0.0.1:$port?connect_timeout=3000" --frames --duration 5
  finish caller 0
  has caller.out "source: srt://127.0.0.1:$port?connect_timeout=3000 (connecting)"
  frames=$(value caller frames | cut -d' ' -f1)
  [ "$frames" -ge 40 ] || fail "the SRT caller showed $frames frames"
  ;;

loss_udp)
  lossy udp 0
  ;;

loss_rtp)
  lossy rtp 12
  ;;

reorder_rtp)
  lossy rtp 12 50
  ;;

reconnect)
  unset DISPLAY
  clip "$work/a.ts" 2 320x240
  # The second clip starts an hour later: the sender came back with fresh
  # timestamps.
  clip "$work/b.ts" 2 320x240 -output_ts_offset 3600
  want=$(($(frames_of "$work/a.ts") + $(frames_of "$work/b.ts")))
  for mode in wait give_up; do
    opts=(--headless --frames --timeout 1.5)
    [ $mode = wait ] && opts+=(--reconnect --duration 10)
    start $mode stream udp://127.0.0.1:0 "${opts[@]}"
    port=$(port_of $mode)
    send "$work/a.ts" "udp://127.0.0.1:$port?pkt_size=1316" || fail "ffmpeg could not send"
    if [ $mode = give_up ]; then
      # The run ends once the source has been silent for the timeout.
      finish give_up 1
      has give_up.err "no data from udp://127.0.0.1:0 for 1."
      has give_up.err "; --reconnect waits for it"
      ended=$(sed -n 's/^  ended: source lost after \([0-9]*\)\..*/\1/p' "$work/give_up.out")
      [ -n "$ended" ] && [ "$ended" -ge 3 ] && [ "$ended" -le 7 ] ||
        fail "the run without --reconnect ended after ${ended:-?} s, not 2 s of clip + 1.5 s"
      continue
    fi
    sleep 2.5
    send "$work/b.ts" "udp://127.0.0.1:$port?pkt_size=1316" || fail "ffmpeg could not send"
    finish wait 0
    has wait.out "source: no data from udp://127.0.0.1:0 for 1."
    has wait.out ", waiting for it (--reconnect)"
    grep -q "^source: udp://127.0.0.1:0 sends again after [0-9.]* s$" "$work/wait.out" ||
      fail "qvplay did not see its source come back"
    has wait.out "  resumed: 1 times after a silence"
    # The picture resumed: the second clip's frames were shown too.
    frames=$(value wait frames | cut -d' ' -f1)
    [ "$frames" -ge $((want - 6)) ] || fail "showed $frames of $want frames over the reconnect"
  done
  ;;

rtsp)
  start_xvfb
  clip "$work/clip.mp4" 3 320x240
  "$RTSP_SERVER" "$work/clip.mp4" /clip 30 >"$work/server.out" 2>"$work/server.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^port ' "$work/server.out" && break; sleep 0.05; done
  port=$(sed -n 's/^port //p' "$work/server.out")
  [ -n "$port" ] || fail "the RTSP server did not start"
  # The server ends the stream after the clip; --timeout ends the run then.
  start rtsp stream "rtsp://127.0.0.1:$port/clip" --frames --timeout 1.5 \
    --snapshot "$work/rtsp.jpg" --record "$work/rtsp-rec.ts"
  finish rtsp 1
  has rtsp.out "source: rtsp://127.0.0.1:$port/clip (connecting)"
  has rtsp.out "started: stream play of rtsp://127.0.0.1:$port/clip on port 1"
  has rtsp.err "(the server ended the stream); --reconnect waits for it"
  has rtsp.out "  connections: 1"
  watched rtsp "$work/clip.mp4"
  ;;

waiting)
  unset DISPLAY
  clip "$work/clip.mp4" 3 320x240
  clip "$work/clip.ts" 3 320x240
  # A source that is not there yet is said once, retried quietly (the
  # refused attempts go to --log), and played once it comes.
  port=$("$RELAY" --free-port)
  url="rtsp://127.0.0.1:$port/clip"
  start rtsp stream "$url" --headless --frames --reconnect --duration 4 --log "$work/rtsp.log"
  sleep 1.5
  "$RTSP_SERVER" "$work/clip.mp4" /clip 30 "$port" >"$work/server.out" 2>"$work/server.err" &
  pids+=($!)
  finish rtsp 0
  has rtsp.out "source: waiting for $url (connection refused)"
  [ "$(grep -c '^source: waiting for' "$work/rtsp.out")" -eq 1 ] || fail "the wait was told more than once"
  grep -q "^source: $url sends after [0-9.]* s$" "$work/rtsp.out" || fail "rtsp: no word of its start"
  grep -q "ffmpeg error: \[tcp @ 0x[0-9a-f]*\] Connection to tcp://127.0.0.1:$port" "$work/rtsp.log" ||
    fail "the refused connections are not in the log"
  frames=$(value rtsp frames | cut -d' ' -f1)
  [ "$frames" -ge 40 ] || fail "rtsp showed $frames frames once its server came"
  # An SRT caller whose listener comes later.
  port=$("$RELAY" --free-port)
  url="srt://127.0.0.1:$port?connect_timeout=500"
  start srt stream "$url" --headless --frames --reconnect --duration 4
  sleep 1.5
  send "$work/clip.ts" "srt://127.0.0.1:$port?mode=listener&linger=2" &
  pids+=($!)
  finish srt 0
  has srt.out "source: cannot connect to $url (no listener answered); trying again (--reconnect)"
  [ "$(grep -c '^source: cannot connect' "$work/srt.out")" -eq 1 ] || fail "srt: told more than once"
  frames=$(value srt frames | cut -d' ' -f1)
  [ "$frames" -ge 40 ] || fail "srt showed $frames frames once its listener came"
  ;;

no_video)
  unset DISPLAY
  # A live source that never gives a picture: with --reconnect the run
  # goes on to its --duration; without, it ends for lack of frames.
  ffmpeg -v error -y -f lavfi -i sine=frequency=440 -t 12 -c:a aac -f mpegts "$work/audio.ts" ||
    fail "ffmpeg could not make the audio clip"
  for mode in wait give_up; do
    opts=(--headless --frames --duration 11.5)
    [ $mode = wait ] && opts+=(--reconnect)
    start $mode stream udp://127.0.0.1:0 "${opts[@]}"
    [ $mode = wait ] && wait_pid=$qv_pid
    port=$(port_of $mode)
    send "$work/audio.ts" "udp://127.0.0.1:$port?pkt_size=1316" &
    pids+=($!)
  done
  finish give_up 1
  has give_up.err "no frame was decoded in 10 s"
  qv_pid=$wait_pid
  finish wait 0
  has wait.out "  ended: duration reached after 11."
  ! grep -q "no frame was decoded" "$work/wait.err" || fail "--reconnect ended for lack of frames"
  ;;

wall)
  start_xvfb
  clip "$work/clip.ts" 3 320x240
  start wall wall 2 udp://127.0.0.1:0 rtp://127.0.0.1:0 --size 160x120 --duration 6 --progress
  for _ in $(seq 200); do [ "$(grep -c '^source: ' "$work/wall.out")" -ge 2 ] && break; sleep 0.05; done
  udp_port=$(sed -n 's/^source: udp:.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/wall.out")
  rtp_port=$(sed -n 's/^source: rtp:.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/wall.out")
  [ -n "$udp_port" ] && [ -n "$rtp_port" ] || fail "the wall did not say where it receives"
  send "$work/clip.ts" "udp://127.0.0.1:$udp_port?pkt_size=1316" &
  pids+=($!)
  send "$work/clip.ts" "rtp://127.0.0.1:$rtp_port" rtp_mpegts || fail "ffmpeg could not send"
  finish wall 0
  has wall.out "wall: 2 ports on 2 sources, stream play"
  tr '\r' '\n' <"$work/wall.out" |
    grep -q "^ *[0-9.]* s  [0-2]/2 ports playing  [0-9]* frames  *[0-9.]* fps  in [0-9.]* Mbit/s" ||
    fail "no wall progress line with ports, frames, frame rate and input rate"
  want=$(frames_of "$work/clip.ts")
  for port in 1 2; do
    frames=$(sed -n "s/^port $port: .*, \([0-9]*\) frames, .*/\1/p" "$work/wall.out")
    [ -n "$frames" ] && [ "$frames" -ge $((want - 2)) ] ||
      fail "wall port $port showed ${frames:-no} of $want frames"
    grep -q "^port $port: received: [0-9]* bytes in" "$work/wall.out" || fail "port $port: no stats"
  done
  has wall.out "port 2: rtp: "
  ;;

bad_input)
  unset DISPLAY
  # Ports held here: one UDP socket by the relay, and port 1 on which no
  # TCP server listens.
  "$RELAY" 9 0 1 0 >"$work/relay.out" 2>"$work/relay.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^port ' "$work/relay.out" && break; sleep 0.05; done
  busy=$(sed -n 's/^port //p' "$work/relay.out")
  [ -n "$busy" ] || fail "the relay did not start"
  # A host name that the resolver refuses without asking a name server (a
  # label longer than 63 characters): nothing goes beyond 127.0.0.1.
  nohost="$(printf 'x%.0s' $(seq 64)).invalid"
  # status | message on stderr | arguments
  while IFS='|' read -r status message args; do
    [ -z "$status" ] && continue
    eval "set -- $args"
    got=0
    "${qv[@]}" "$@" "${ref[@]}" --headless >"$work/run.out" 2>"$work/run.err" || got=$?
    [ "$got" -eq "$status" ] || fail "qvplay $* exited $got, expected $status"
    has run.err "$message"
    quiet run.err
  done <<EOF
2|unknown scheme 'http' in 'http://127.0.0.1:80' (udp, rtp, srt or rtsp)|stream http://127.0.0.1:80
2|malformed URL 'udp://127.0.0.1': no port|stream udp://127.0.0.1
2|malformed URL 'rtp://127.0.0.1:5x': bad port '5x'|stream rtp://127.0.0.1:5x
2|malformed URL 'rtsp:///clip': no host|stream rtsp:///clip
2|malformed URL 'udp:/127.0.0.1:5000': expected SCHEME://HOST:PORT|stream udp:/127.0.0.1:5000
2|malformed URL 'RTP:127.0.0.1:5000': expected SCHEME://HOST:PORT|wall 2 RTP:127.0.0.1:5000
2|port 70000 out of range in 'udp://127.0.0.1:70000' (0-65535)|stream udp://127.0.0.1:70000
2|port 0 out of range in 'srt://127.0.0.1:0' (1-65535)|wall 2 udp://127.0.0.1:0 srt://127.0.0.1:0
2|play takes a file; watch a live source with stream udp://127.0.0.1:5000|play udp://127.0.0.1:5000
2|bad value 'soon' for --timeout|stream udp://127.0.0.1:0 --timeout soon
1|cannot receive on 127.0.0.1:$busy (udp://127.0.0.1:$busy): Address already in use|stream udp://127.0.0.1:$busy
1|cannot open srt://127.0.0.1:$busy?mode=listener: Address already in use|stream 'srt://127.0.0.1:$busy?mode=listener'
1|cannot resolve host '$nohost' of rtp://$nohost:5004: |stream rtp://$nohost:5004
1|cannot play rtsp://127.0.0.1:1/clip: Connection refused|stream rtsp://127.0.0.1:1/clip
1|cannot connect to srt://127.0.0.1:$busy?connect_timeout=300 (no listener answered)|stream 'srt://127.0.0.1:$busy?connect_timeout=300'
1|no data from udp://127.0.0.1:0 for 0.5 s; --reconnect waits for it|stream udp://127.0.0.1:0 --timeout 0.5
EOF
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS [$case_name]"
