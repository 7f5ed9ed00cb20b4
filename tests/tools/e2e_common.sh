# Sourced by the qvplay end-to-end scripts: their work directory, cleanup,
# failure report, output checks and private Xvfb. The script sets case_name
# first, defines run (EXPECTED_STATUS ARGS...: output in $work/out and
# $work/err), and may set extra_cleanup to a function run before the rest of
# the cleanup.

work=$(mktemp -d "${TMPDIR:-/tmp}/qvplay-e2e.XXXXXX")
xvfb_pid=""
bg_pid=""
extra_cleanup=""
cleanup() {
  [ -n "$bg_pid" ] && kill "$bg_pid" 2>/dev/null
  [ -n "$extra_cleanup" ] && "$extra_cleanup"
  [ -n "$bg_pid" ] && wait "$bg_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A timeout or an interrupt still stops Xvfb and qvplay and removes the files.
trap 'exit 1' INT TERM HUP PIPE

fail() {
  echo "FAIL [$case_name]: $*" >&2
  for f in "$work"/out "$work"/err; do
    [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

has() { grep -qF -- "$2" "$work/$1" || fail "$1 lacks: $2"; }
lacks() { ! grep -qF -- "$2" "$work/$1" || fail "$1 should not have: $2"; }
# value KEY: the text after "  KEY: " in the summary.
value() { sed -n "s/^  $1: //p" "$work/out" | head -n1; }

# expect_statuses < TABLE: each line "status|message on stderr|arguments"
# is a run that must end with that status and say that message.
expect_statuses() {
  local status message args
  while IFS='|' read -r status message args; do
    [ -z "$status" ] && continue
    eval "set -- $args"
    run "$status" "$@"
    has err "$message"
  done
}

# check_memory_wall PORTS LEAST OF WHAT: a wall run at the memory edge, in
# $work/out and $work/err: each of its PORTS ports decoded at least LEAST of
# its OF frames or was named with the memory reason, at least one of each,
# and nothing else went wrong. WHAT leads every failure's text.
check_memory_wall() {
  local ports=$1 least=$2 of=$3 what=$4 played=0 refused=0 port line frames
  for port in $(seq 1 "$ports"); do
    if grep -q "^qvplay: error: port $port: out of memory" "$work/err"; then
      refused=$((refused + 1))
    else
      line=$(grep "^port $port: " "$work/out") || fail "${what}no line for port $port"
      frames=$(sed 's/.*, \([0-9]*\) frames.*/\1/' <<<"$line")
      [ "$frames" -ge "$least" ] ||
        fail "${what}port $port decoded $frames of $of frames, no memory reason: $(grep "port $port:" "$work/err")"
      played=$((played + 1))
    fi
  done
  [ "$played" -ge 1 ] || fail "${what}no port played"
  [ "$refused" -ge 1 ] || fail "${what}no port was refused"
  if grep -v "^qvplay: error: port [0-9]*: out of memory\|^  plug-in: " "$work/err" | grep -q .; then
    fail "${what}other errors: $(head -3 "$work/err")"
  fi
}

# A display of our own: Xvfb picks a free number and tells it through fd 3.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    sleep 0.05
  done
  [ -s "$work/display" ] || fail "Xvfb gave no display number"
  export DISPLAY=":$(head -n1 "$work/display")"
}
