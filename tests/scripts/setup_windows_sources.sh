#!/usr/bin/env bash
# The Windows setup mirrors the machine's own Debian entries as deb-src and
# adds none of its own: each case lays out an APT directory and checks what
# `setup-windows --print-deb-src DIR CODENAME` prints and its exit status.
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED_STATUS EXPECTED_OUTPUT_FILE (run on $work/NAME)
check() {
  local name=$1 want_status=$2 want=$3 got status=0
  got="$("$script" --print-deb-src "$work/$name" bookworm 2>&1)" || status=$?
  if [ "$status" -ne "$want_status" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: status $status (want $want_status)"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") || true
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

mk() { mkdir -p "$work/$1/sources.list.d"; }

# One-line entries: options kept, other releases and deb-src lines passed over.
mk one_line
cat >"$work/one_line/sources.list" <<'LIST'
deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://mirror.example/debian bookworm main contrib # a comment
deb-src http://mirror.example/debian bookworm main
deb http://mirror.example/debian trixie main
deb http://mirror.example/debian-security bookworm-security main
LIST
check one_line 0 "Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main contrib
Signed-By: /usr/share/keyrings/k.gpg

Types: deb-src
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main"

# deb822: a disabled stanza skipped, only the release's suites kept, an
# inline key carried over line by line.
mk deb822
cat >"$work/deb822/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates trixie
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 xsFNBF
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
Enabled: no
URIs: http://other.example/debian
Suites: bookworm
Components: main
SOURCES
check deb822 0 "Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 xsFNBF
 -----END PGP PUBLIC KEY BLOCK-----"

# Nothing of this release to mirror: no entry is made up.
mk foreign
echo "deb http://mirror.example/other stable main" >"$work/foreign/sources.list"
check foreign 1 ""
mk empty
check empty 1 ""

[ "$failures" -eq 0 ] || exit 1
