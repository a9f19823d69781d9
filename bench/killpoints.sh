#!/usr/bin/env bash
# Power cuts at random moments: the real program (no display, driven through a pipe)
# is killed with SIGKILL during a scan, a Random, a New DB and a quit, and started
# again. After every kill the settings must name a catalogue that exists and passes
# SQLite's integrity check (the same one, or for New DB the new one), the order file
# must hold whole entries only, and the restarted program must serve that catalogue.
# Usage: bench/killpoints.sh [--rounds N] [BIN_DIR]   (defaults: 20 rounds, build/bin)
set -euo pipefail
rounds=20
bin=build/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    *) bin="$1"; shift ;;
  esac
done
bin=$(cd "$bin" && pwd)

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

prog="$work/program"
mkdir -p "$prog"
for f in vistrel images.empty.sqlite3 2leftarrow.png 2rightarrow.png logo.jpg; do
  cp "$bin/$f" "$prog/"
done
# Enough names that a scan takes a good part of a second (the scan reads only names).
photos="$work/photos"
for d in $(seq 30); do
  mkdir -p "$photos/f$d"
  (cd "$photos/f$d" && touch p{1..200}.jpg)
done

failures=0
fail() { echo "FAIL ($1): $2"; failures=$((failures + 1)); }

ini_value() { grep -a "^$1=" "$prog/Vistrel.ini" 2>/dev/null | head -1 | cut -d= -f2- | tr -d '\r' || true; }

# Starts the program and waits until the restore has run (its image count shows).
start() {
  rm -f "$work/in" "$work/out" "$work/err"
  mkfifo "$work/in"
  env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
    "$prog/vistrel" --port 0 <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  exec 3>"$work/in"
  wait_for "# of Images: " 20
}

wait_for() {  # text seconds
  local tries=$(($2 * 20))
  for _ in $(seq "$tries"); do
    grep -qaF -- "$1" "$work/out" "$work/err" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

send() { printf '%s\n' "$1" >&3; }

power_cut() {
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  exec 3>&-
}

# The state on disk after a kill: the catalogue named and the order file.
check_files() {  # operation catalogue-before
  local op="$1" before="$2" db size integrity
  db=$(ini_value edtDBFileName_Text)
  if [ -z "$db" ] || [ ! -f "$db" ]; then
    fail "$op" "settings name no existing catalogue: '$db'"
    return
  fi
  if [ "$op" != newdb ] && [ -n "$before" ] && [ "$db" != "$before" ]; then
    fail "$op" "catalogue changed from $before to $db"
  fi
  integrity=$(sqlite3 "$db" 'pragma integrity_check;' 2>&1 || true)
  [ "$integrity" = ok ] || fail "$op" "catalogue $db: $integrity"
  if [ -f "$prog/imagesinx.dat" ]; then
    size=$(stat -c %s "$prog/imagesinx.dat")
    if [ $((size % 4)) -ne 0 ] || [ "$size" -eq 0 ]; then
      fail "$op" "order file holds $size bytes"
    fi
  fi
}

# After the restart: the program serves the catalogue the settings name.
check_serving() {  # operation
  local op="$1" db rows port status
  db=$(ini_value edtDBFileName_Text)
  send stop
  send "set EditPort 0"
  send start
  send show
  if ! wait_for "Listener: active on port " 20; then
    fail "$op" "listener did not start: $(tail -3 "$work/err")"
    return
  fi
  port=$(grep -ao 'Listener: active on port [0-9]*' "$work/out" | tail -1 | grep -o '[0-9]*$')
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/meta.html?q=0" || true)
  [ "$status" = 200 ] || fail "$op" "overlay answered $status"
  if [ "$(ini_value edtDBFileName_Text)" != "$db" ]; then
    fail "$op" "restart switched the catalogue"
  fi
  rows=$(grep -ao 'Status 0: # of Images: [0-9]*' "$work/out" | tail -1 | grep -o '[0-9]*$')
  [ -n "$rows" ] || fail "$op" "no image count shown"
}

start
send "set edtImagesPath $photos"
send scan
wait_for "Scan button: Scan" 120 || fail setup "the first scan did not end"
power_cut

for op in scan random newdb quit; do
  for round in $(seq "$rounds"); do
    start
    check_serving "$op"
    before=$(ini_value edtDBFileName_Text)
    case "$op" in
      scan) send scan ;;
      random) send random ;;
      newdb) send newdb ;;
      quit) send quit ;;
    esac
    # A scan runs for a while; the others are over within milliseconds.
    if [ "$op" = scan ]; then delay=$((RANDOM % 400)); else delay=$((RANDOM % 40)); fi
    sleep "0.$(printf '%03d' "$delay")"
    power_cut
    check_files "$op" "$before"
  done
  echo "$op: $rounds kills"
done
start
check_serving final
send quit
wait "$pid" 2>/dev/null || true
pid=""

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "every kill left a named, whole catalogue and a whole order file"
