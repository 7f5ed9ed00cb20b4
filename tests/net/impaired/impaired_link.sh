#!/usr/bin/env bash
# qvplay watching a live stream over an impaired link between two network
# namespaces that this script makes: ffmpeg sends from one, qvplay receives
# in the other, and a middle namespace joins them through two bridges with
# wirefilter (delay, jitter, reordering) between a vde hub's tap and a
# second tap. nftables in the receiving namespace drops datagrams at random
# or for an outage and counts them. Every case prints one row of figures;
# the run checks them. Nothing leaves the namespaces (qvplay's own traffic
# inside the receiving one goes over its 127.0.0.1).
#
# usage: impaired_link.sh CASE|all|list
#   all: every case, IMPAIRED_JOBS at a time (all of them unless told),
#   then the table of their figures
# environment: QVPLAY, QV_MODULE_PATH, QV_TEST_ROOT, RTP_WATCH (the watching
#   relay), QVPLAY_PRELOAD (as tests/net gives it); IMPAIRED_ROWS: a file
#   each case appends its row to.
# Needs root (network namespaces) and scripts/setup's ffmpeg, nftables,
# vde2 and iproute2.
# The checks are conditions evaluated later, hence single-quoted.
# shellcheck disable=SC2016,SC2034
set -eu
export LC_ALL=C

case_name=${1:?usage: impaired_link.sh CASE|all|list}

# name | scheme | delay+jitter ms (wirefilter -d) | -N | loss per mille | event
cases() {
  cat <<'EOF'
rtp_reorder_loss|rtp|30+20|N|10|none
rtp_reorder_light|rtp|1+1|N|0|none
udp_reorder_loss|udp|30+20|N|10|none
outage_udp|udp|0|-|0|outage
outage_rtp|rtp|0|-|0|outage
restart_udp|udp|0|-|0|restart
rtp_loss5|rtp|0|-|50|none
EOF
}

header="case|link|sent|shown|shown%|dgrams sent/arrived/dropped|lost (TS pkts dropped)|gaps|late (beyond window)|first picture s|longest stall s|RSS MiB/min|raw FFmpeg lines|exit|verdict"

if [ "$case_name" = list ]; then
  cases | cut -d'|' -f1
  exit 0
fi
if [ "$case_name" = all ]; then
  rows=$(mktemp "${TMPDIR:-/tmp}/impaired-rows.XXXXXX")
  status=0
  pids=()
  # A run stopped from outside stops its cases, which clean up after themselves.
  trap 'kill "${pids[@]}" 2>/dev/null; wait; rm -f "$rows" "$rows".*.log; exit 1' INT TERM HUP
  mapfile -t names < <(cases | cut -d'|' -f1)
  jobs=${IMPAIRED_JOBS:-${#names[@]}}
  for ((i = 0; i < ${#names[@]}; i += jobs)); do
    pids=()
    for n in "${names[@]:i:jobs}"; do
      IMPAIRED_ROWS=$rows bash "$0" "$n" >"$rows.$n.log" 2>&1 &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || status=1; done
    for n in "${names[@]:i:jobs}"; do grep -E "^(PASS|FAIL)" "$rows.$n.log" || tail -n 5 "$rows.$n.log"; done
  done
  echo
  { echo "$header"; for n in "${names[@]}"; do grep "^$n|" "$rows" || true; done; } | column -t -s'|'
  rm -f "$rows" "$rows".*.log
  exit $status
fi

IFS='|' read -r _ scheme link reorder loss event <<<"$(cases | grep "^$case_name|" || true)"
[ -n "${scheme:-}" ] || { echo "unknown case $case_name (impaired_link.sh list)" >&2; exit 2; }
: "${QVPLAY:?}" "${QV_MODULE_PATH:?}" "${QV_TEST_ROOT:?}" "${RTP_WATCH:?}"

fail() {
  echo "FAIL [$case_name]: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "making network namespaces needs root"
for tool in ip nft vde_switch wirefilter ffmpeg ffprobe setsid; do
  command -v "$tool" >/dev/null || fail "$tool is missing: scripts/setup installs it"
done

# Sender and run lengths (s); 25 frames a second, a key frame every second.
# IMPAIRED_SECONDS shortens a run by hand (the memory check needs 30 s):
# the RSS slope is taken over what follows the first 20 s, and the
# allocator's steps of a few hundred KiB need half a minute of it to stay
# apart from a leak.
readonly fps=25 gop=25 seconds=${IMPAIRED_SECONDS:-50} port=5004 probe_port=5990
keyint=$(awk "BEGIN{print $gop / $fps}")
readonly keyint
readonly s_addr=10.99.0.1 r_addr=10.99.0.2

# Names of this run: the namespaces are the only names outside the
# namespaces themselves, so parallel runs differ by them alone.
id="qvil$$x$RANDOM"
ns_s=${id}s ns_m=${id}m ns_r=${id}r
work=$(mktemp -d "${TMPDIR:-/tmp}/qvplay-impaired.XXXXXX")
pids=()
made_ns=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  # wirefilter runs in a session of its own; the switch has its pid file.
  [ -s "$work/wf.pgid" ] && kill -- "-$(cat "$work/wf.pgid")" 2>/dev/null
  [ -s "$work/switch.pid" ] && kill "$(cat "$work/switch.pid")" 2>/dev/null
  # Whatever still runs in the namespaces is this run's.
  for n in "${made_ns[@]}"; do
    # shellcheck disable=SC2046
    kill $(ip netns pids "$n" 2>/dev/null) 2>/dev/null
    ip netns del "$n" 2>/dev/null
  done
  if [ "${IMPAIRED_KEEP:-}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE
# Whatever hangs, the run ends: 3 minutes at most.
(
  trap 'kill $s 2>/dev/null; exit 0' TERM
  sleep 180 &
  s=$!
  wait $s
  echo "FAIL [$case_name]: timed out" >&2
  kill -TERM $$
) </dev/null >/dev/null &
pids+=($!)

# The namespaces and the impaired link between them: make_link, in_ns,
# wait_for_link.
# shellcheck source=tests/net/impaired/netns_link.sh
. "$(dirname "$0")/netns_link.sh"

# Loss and outages in the receiving namespace, each with a counter of its own.
make_filter() {
  in_filter nft -f - <<EOF || fail "cannot set up nftables"
table inet qvimpair {
  counter probe {}
  counter arrived {}
  counter lossdrop {}
  counter outage {}
  chain pre {
    type filter hook prerouting priority -150; policy accept;
    udp dport $probe_port counter name probe drop
    udp dport $port counter name arrived
    udp dport $port numgen random mod 1000 < $loss counter name lossdrop drop
  }
}
EOF
}
in_filter() { in_ns "$ns_r" "$@"; }
# What the sender put on the wire, counted as it left.
count_sent() {
  in_ns "$ns_s" nft -f - <<EOF || fail "cannot set up nftables"
table inet qvimpair {
  counter sent {}
  chain out {
    type filter hook output priority 0; policy accept;
    udp dport $port counter name sent
  }
}
EOF
}
counter_of() {
  in_filter nft list counter inet qvimpair "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}
bytes_of() {
  in_filter nft list counter inet qvimpair "$1" | sed -n 's/.*bytes \([0-9]*\).*/\1/p'
}
# outage SECONDS: every datagram to the port dropped for that long.
outage() {
  local handle
  handle=$(in_filter nft -e -a insert rule inet qvimpair pre udp dport "$port" counter name outage drop |
    sed -n 's/.*# handle \([0-9]*\).*/\1/p')
  [ -n "$handle" ] || fail "cannot insert the outage rule"
  sleep "$1"
  in_filter nft delete rule inet qvimpair pre handle "$handle"
}

# The clip the sender plays out as a live encoder would send it.
clip() {
  ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=640x360:rate=$fps" -t "$2" \
    -c:v libx264 -preset ultrafast -tune zerolatency -g "$gop" -pix_fmt yuv420p \
    -muxdelay 0 -muxpreload 0 -f mpegts "$1" || fail "ffmpeg could not make $1"
}
# send CLIP: ffmpeg in the sender namespace, at the clip's own pace, from a
# fixed source port (a camera that restarts keeps it).
send() {
  local url
  if [ "$scheme" = rtp ]; then
    url=(-f rtp_mpegts "rtp://$r_addr:$port?localport=40000")
  else
    url=(-f mpegts "udp://$r_addr:$port?pkt_size=1316&localport=40000")
  fi
  # In the background, so that a signal ends the wait at once.
  in_ns "$ns_s" ffmpeg -v error -nostdin -re -i "$1" -c copy "${url[@]}" </dev/null \
    >>"$work/sender.log" 2>&1 &
  local p=$!
  pids+=("$p")
  wait "$p"
}

qv=("$QVPLAY")
if [ -n "${QVPLAY_PRELOAD:-}" ]; then
  qv=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    "LD_PRELOAD=$QVPLAY_PRELOAD" "$QVPLAY")
fi

# The clip first, so that making it takes nothing from the run.
sent_frames=$((fps * seconds))
clip_seconds=$seconds
[ "$event" = restart ] && clip_seconds=$((seconds / 2))
clip "$work/clip.ts" "$clip_seconds"
make_link
make_filter
count_sent
wait_for_link

# The reorder window qvplay is given, when it has one to give.
window_ms=100
jitter_opt=()
if "${qv[@]}" --help 2>&1 | grep -q -- '--jitter'; then jitter_opt=(--jitter "$window_ms"); fi

# RTP with random loss goes through the watching relay, which tells what
# came beyond the window; everything else reaches qvplay as it arrives.
watched=0
[ "$scheme" = rtp ] && [ "$loss" -gt 0 ] && watched=1
if [ $watched -eq 1 ]; then
  listen="rtp://127.0.0.1:0"
else
  listen="$scheme://$r_addr:$port"
fi
# Started by ip itself, which becomes qvplay: its pid is qvplay's.
ip netns exec "$ns_r" "${qv[@]}" stream "$listen" --headless --frames --lost --progress \
  --duration $((seconds + 4)) --log "$work/qvplay.log" "${jitter_opt[@]}" \
  --module "$QV_MODULE_PATH" --base "$QV_TEST_ROOT" >"$work/qvplay.out" 2>"$work/qvplay.err" &
qv_pid=$!
pids+=("$qv_pid")
qv_start=$(date +%s.%N)
for _ in $(seq 200); do
  grep -q '^source: .* on ' "$work/qvplay.out" && break
  kill -0 "$qv_pid" 2>/dev/null || break
  sleep 0.05
done
qv_port=$(sed -n 's/^source: .* on [0-9.]*:\([0-9]*\)$/\1/p' "$work/qvplay.out")
[ -n "$qv_port" ] || fail "qvplay did not say where it receives: $(cat "$work/qvplay.err")"
if [ $watched -eq 1 ]; then
  ip netns exec "$ns_r" "$RTP_WATCH" "$port" "$qv_port" "$window_ms" >"$work/watch.out" 2>"$work/watch.err" &
  watch_pid=$!
  pids+=("$watch_pid")
  for _ in $(seq 100); do grep -q '^listening' "$work/watch.out" && break; sleep 0.05; done
  grep -q '^listening' "$work/watch.out" || fail "the watching relay did not start"
fi

# qvplay's resident memory every half second, by seconds since its start.
(
  while [ -r "/proc/$qv_pid/status" ]; do
    kb=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$qv_pid/status" 2>/dev/null)
    [ -n "$kb" ] && echo "$(awk "BEGIN{print $(date +%s.%N) - $qv_start}") $kb"
    sleep 0.5
  done
) >"$work/rss" 2>/dev/null &
pids+=($!)

if [ "$event" = restart ]; then
  # Stopped halfway and started again on the same port: the encoder's
  # clock and counters begin anew.
  send "$work/clip.ts" || fail "ffmpeg could not send"
  sleep 0.5
  send "$work/clip.ts" || fail "ffmpeg could not send again"
  sent_frames=$((fps * clip_seconds * 2))
else
  if [ "$event" = outage ]; then
    (
      sleep 12
      outage 0.35
    ) &
    pids+=($!)
  fi
  send "$work/clip.ts" || fail "ffmpeg could not send"
fi
qv_status=0
wait "$qv_pid" || qv_status=$?
if [ $watched -eq 1 ]; then wait "$watch_pid" || true; fi

# Where datagrams went on the way, for a failure's report.
for n in "$ns_s" "$ns_m" "$ns_r"; do ip -n "$n" -s link show; done >"$work/links.txt" 2>&1

# --- The figures.
value() { sed -n "s/^  $1: //p" "$work/qvplay.out" | head -n1; }
shown=$(value frames | cut -d' ' -f1)
shown=${shown:-0}
[[ $shown =~ ^[0-9]+$ ]] || shown=0
lost=$(value lost | cut -d' ' -f1)
rtp_line=$(value rtp)
gaps=$(sed -n 's/.* \([0-9]*\) gaps.*/\1/p' <<<"$rtp_line")
late=$(sed -n 's/.* \([0-9]*\) late.*/\1/p' <<<"$rtp_line")
dropped=$(($(counter_of lossdrop) + $(counter_of outage)))
# The outage rule comes first in the chain: what it drops never reaches
# the arrival counter.
arrived=$(($(counter_of arrived) + $(counter_of outage)))
sent_dgrams=$(in_ns "$ns_s" nft list counter inet qvimpair sent | sed -n 's/.*packets \([0-9]*\).*/\1/p')
# TS packets in the dropped datagrams, from their bytes less the IP and UDP
# headers (and RTP's fixed one): a UDP sender flushes short datagrams at
# frame ends, so they do not all hold seven.
headers=28
[ "$scheme" = rtp ] && headers=40
ts_dropped=$((($(bytes_of lossdrop) + $(bytes_of outage) - dropped * headers) / 188))
raw=$(grep -cE '\[[A-Za-z0-9_]+ @ 0x[0-9a-f]+\]|Last message repeated|^\[[a-z0-9_]+ @ ' "$work/qvplay.err" || true)

# Progress samples: seconds, frames a second, packets received.
tr '\r' '\n' <"$work/qvplay.out" |
  sed -n 's/^ *\([0-9.]*\) s  pos .* \([0-9.]*\) fps  rx [0-9.]* Mbit\/s \([0-9]*\) pkts.*/\1 \2 \3/p' \
    >"$work/samples"
first_pic=$(awk '$3 > 0 && !p { p = $1 } $2 > 0 && p != "" { printf "%.2f", $1 - p; exit }' "$work/samples")
# The longest time between two samples that saw new frames, while the sender sent.
stall=$(awk -v end="$seconds" '$2 > 0 { if (last != "" && $1 - last > m) m = $1 - last; last = $1 }
  $1 > end { exit } END { printf "%.2f", m + 0 }' "$work/samples")
# RSS growth: least-squares slope over the samples after the first 20 s.
rss_slope=$(awk '$1 >= 20 { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
  END { if (n < 8) { print "n/a"; exit }
        d = n * sxx - sx * sx; printf "%.2f", (n * sxy - sx * sy) / d * 60 / 1024 }' "$work/rss")

beyond="" watch_missing=""
if [ $watched -eq 1 ]; then
  read -r _ _ _ watch_missing _ _ _ strict _ loose _ max_late <<<"$(tail -n1 "$work/watch.out")"
  beyond="$strict-$loose, max ${max_late} ms"
fi

verdicts=()
# check WHAT CONDITION: WHAT goes into the verdict when CONDITION fails.
check() { eval "$2" || verdicts+=("$1"); }
pct() { awk "BEGIN{printf \"%.1f\", 100 * $1 / $2}"; }
at_least() { [ $((shown * 100)) -ge $((sent_frames * $1)) ]; }

# The figures hold only if the link lost nothing beyond what nftables dropped.
check "the test's link itself lost $((sent_dgrams - arrived)) datagrams" '[ "$arrived" -eq "$sent_dgrams" ]'
check "exit $qv_status" '[ "$qv_status" -eq 0 ]'
check "$raw raw FFmpeg lines on stderr" '[ "$raw" -eq 0 ]'
check "RSS grows $rss_slope MiB/min" '[ "$rss_slope" != n/a ] && awk "BEGIN{exit !($rss_slope <= 2)}"'
case "$case_name" in
rtp_reorder_loss)
  check "shown below 90%" 'at_least 90'
  check "no RTP statistics" '[ -n "$gaps" ] && [ -n "$late" ]'
  if [ -n "$gaps" ] && [ -n "$late" ]; then
    check "late $late, beyond the window $strict-$loose" \
      '[ "$late" -ge "$strict" ] && [ "$late" -le "$loose" ]'
    # What nftables dropped, less what no later datagram shows missing (the
    # very first or last): the numbers the relay never saw. A datagram given
    # up for lost and then come late may count as both.
    check "gaps $gaps, dropped $dropped, $watch_missing of them seen missing" \
      '[ "$gaps" -ge "$watch_missing" ] && [ "$gaps" -le $((watch_missing + late)) ]'
  fi
  ;;
rtp_reorder_light)
  check "shown below 98%" 'at_least 98'
  check "gaps ${gaps:-none}, late ${late:-none} without loss" '[ "$gaps" = 0 ] && [ "$late" = 0 ]'
  ;;
udp_reorder_loss)
  check "shown below 80%" 'at_least 80'
  check "stalled $stall s" 'awk "BEGIN{exit !($stall <= 2 * $keyint)}"'
  ;;
outage_rtp)
  check "gaps ${gaps:-none}, the outage dropped $dropped" '[ "$gaps" = "$dropped" ]'
  ;;&
outage_udp | outage_rtp)
  check "outage dropped only $dropped datagrams" '[ "$dropped" -ge 5 ]'
  check "lost ${lost:-none}, TS packets dropped $ts_dropped" \
    '[ -n "$lost" ] && [ $((lost * 10)) -ge $((ts_dropped * 8)) ] && [ $((lost * 10)) -le $((ts_dropped * 12)) ]'
  ;;
restart_udp)
  check "lost ${lost:-none} over a restart" '[ "${lost:-x}" = 0 ]'
  ;;
rtp_loss5)
  check "gaps ${gaps:-none}, dropped $dropped, $watch_missing of them seen missing" \
    '[ "$gaps" = "$watch_missing" ]'
  check "first picture after ${first_pic:-never} s" \
    '[ -n "$first_pic" ] && awk "BEGIN{exit !($first_pic <= 2 * $keyint)}"'
  ;;
esac

verdict=PASS
[ ${#verdicts[@]} -gt 0 ] && verdict="FAIL: $(IFS=';'; echo "${verdicts[*]}")"
link_text="$scheme ${link/+/+-} ms${reorder/-/}"
[ "$reorder" = N ] && link_text="$scheme ${link/+/+-} ms reordering"
[ "$link" = 0 ] && link_text="$scheme clean"
[ "$loss" -gt 0 ] && link_text="$link_text, $(awk "BEGIN{print $loss / 10}")% loss"
[ "$event" != none ] && link_text="$link_text, $event"
[ ${#jitter_opt[@]} -gt 0 ] && [ "$scheme" = rtp ] && link_text="$link_text, --jitter $window_ms"
row="$case_name|$link_text|$sent_frames|$shown|$(pct "$shown" "$sent_frames")|$sent_dgrams/$arrived/$dropped|${lost:--} ($ts_dropped)|${gaps:--}|${late:--}${beyond:+ ($beyond)}|${first_pic:--}|$stall|$rss_slope|$raw|$qv_status|$verdict"
[ -n "${IMPAIRED_ROWS:-}" ] && echo "$row" >>"$IMPAIRED_ROWS"
{
  echo "$header"
  echo "$row"
} | column -t -s'|'
if [ "$verdict" != PASS ]; then
  for f in qvplay.out qvplay.err sender.log wirefilter.log watch.err links.txt; do
    [ -s "$work/$f" ] && { echo "--- $f"; tr '\r' '\n' <"$work/$f" | tail -n 40; }
  done >&2
  fail "$(IFS=';'; echo "${verdicts[*]}")"
fi
echo "PASS [$case_name]"
