#!/usr/bin/env bash
# Runs one lifecycle_host case in a fresh directory: passes when the host
# ends with status 0 and, with RECORD=1, the record it left behind is read
# by ffprobe with video frames in it.
#
# Usage: run_case.sh HOST LIBRARY WHAT END MODULE [RECORD]
#   QV_LIFECYCLE_RUNNER  what runs HOST (wine for a Windows host)
set -uo pipefail

host="$1" library="$2" what="$3" end="$4" module="$5" record="${6:-0}"
dir="$(mktemp -d "${TMPDIR:-/tmp}/qvlifecycle.XXXXXX")"
trap 'rm -rf "$dir"' EXIT

${QV_LIFECYCLE_RUNNER:-} "$host" "$library" "$what" "$end" "$module" "$dir"
status=$?
if [ "$status" -ne 0 ]; then
  echo "run_case: the host ended with status $status" >&2
  exit 1
fi
if [ "$record" = 1 ]; then
  file="$dir/rec.$library"
  [ -s "$file" ] || { echo "run_case: no record at $file" >&2; exit 1; }
  # A record the exit cut short may end in a damaged frame (the decoder's
  # complaint goes to stderr): the frames before it count.
  frames="$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames -of csv=p=0 "$file" 2>"$dir/ffprobe.log" | grep -m1 .)"
  if ! [[ "$frames" =~ ^[0-9]+$ ]] || [ "$frames" -lt 1 ]; then
    echo "run_case: ffprobe cannot read frames of the record: $frames $(head -n 3 "$dir/ffprobe.log")" >&2
    exit 1
  fi
  echo "run_case: the record has $frames video frames"
fi
exit 0
