#!/usr/bin/env bash
# Builds the Debian package from the program in build/bin and checks it without
# installing it: file list, dependencies, maintainer scripts, units, logrotate rule,
# and the program extracted from it serving headless, with its log renamed under it.
# Usage: tests/test_package.sh [PROGRAM_FOLDER] (default: build/bin).
set -euo pipefail
VISTREL_BIN=$(realpath "${1:-$(dirname "$0")/../build/bin}")
export VISTREL_BIN
cd "$(dirname "$0")/.."
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Up to 30 s for a line of the program's output matching $1.
wait_out() {
  for _ in $(seq 300); do
    grep -qaE -- "$1" "$work/out" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended: $(cat "$work/err")"
    sleep 0.1
  done
  fail "no line matching '$1' in: $(cat "$work/out")"
}

deb=$(bash scripts/package.sh --no-build "$work/deb" | tail -1)
[[ $(basename "$deb") =~ ^vistrel_[0-9.]+_$(dpkg --print-architecture)\.deb$ ]] || fail "package name $deb"

# What it installs, all owned by root (the service user gets its folder at install).
expected='./etc/logrotate.d/vistrel
./lib/systemd/system/vistrel-logrotate.service
./lib/systemd/system/vistrel-logrotate.timer
./lib/systemd/system/vistrel.service
./opt/vistrel/2leftarrow.png
./opt/vistrel/2rightarrow.png
./opt/vistrel/images.empty.sqlite3
./opt/vistrel/logo.jpg
./opt/vistrel/vistrel'
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)
[ "$files" = "$expected" ] || fail "file list: $files"
owners=$(awk '{print $2}' <<<"$listing" | sort -u)
[ "$owners" = root/root ] || fail "owners: $owners"
[ "$(dpkg-deb -f "$deb" Package)" = vistrel ] || fail "package field"

# The runtime libraries, nothing from the build.
depends=$(dpkg-deb -f "$deb" Depends)
for p in libqt6core6 libqt6gui6 libqt6widgets6 libfreeimage3 libsqlite3-0 libssl3 adduser logrotate; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "$p missing from Depends: $depends"
done
if grep -qE -- '-dev( |,|$)|cmake|ninja|g\+\+|gtest|chromium' <<<"$depends"; then fail "build package in Depends: $depends"; fi

# Maintainer scripts and the conffile.
dpkg-deb -e "$deb" "$work/control"
shellcheck "$work/control/postinst" "$work/control/prerm" "$work/control/postrm" || fail "shellcheck"
[ "$(cat "$work/control/conffiles")" = /etc/logrotate.d/vistrel ] || fail "conffiles"

dpkg-deb -x "$deb" "$work/root"
units="$work/root/lib/systemd/system"
# The service as a boot needs it: after the network, no input, no display, restarted
# when it fails, with descriptors for many browsers; enabled by multi-user.
for line in After=network-online.target StandardInput=null Environment=QT_QPA_PLATFORM=offscreen \
  Restart=on-failure User=vistrel WantedBy=multi-user.target; do
  grep -qx "$line" "$units/vistrel.service" || fail "vistrel.service lacks $line"
done
limit=$(sed -n 's/^LimitNOFILE=//p' "$units/vistrel.service")
[ "${limit:-0}" -ge 8192 ] || fail "LimitNOFILE=$limit"
if command -v systemd-analyze >/dev/null; then
  # Verified where the extracted program is.
  mkdir -p "$work/units"
  for u in vistrel.service vistrel-logrotate.service vistrel-logrotate.timer; do
    sed "s|/opt/vistrel|$work/root/opt/vistrel|g" "$units/$u" >"$work/units/$u"
  done
  sed -i "s|/usr/sbin/logrotate|$(command -v logrotate)|" "$work/units/vistrel-logrotate.service"
  (cd "$work/units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify vistrel.service vistrel-logrotate.timer vistrel-logrotate.service) \
    || fail "systemd-analyze verify"
else
  echo "systemd-analyze is not installed: unit files not verified"
fi

# The logrotate rule parses and would rotate the log (as this user, on a copy).
mkdir -p "$work/logs"
printf 'x%.0s' $(seq 100) >"$work/logs/vistrel.log"
sed -e "s|/opt/vistrel/|$work/logs/|" -e "s|su vistrel vistrel|su $(id -un) $(id -gn)|" \
  "$work/root/etc/logrotate.d/vistrel" >"$work/logrotate.conf"
logrotate -d --state "$work/logrotate.status" "$work/logrotate.conf" >"$work/logrotate.out" 2>&1 \
  || fail "logrotate: $(cat "$work/logrotate.out")"
grep -q "vistrel.log" "$work/logrotate.out" || fail "logrotate did not consider the log"

# The extracted program, as the service runs it: no display, no input.
folder="$work/root/opt/vistrel"
(cd / && exec env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$folder/vistrel" --port 0) \
  </dev/null >"$work/out" 2>"$work/err" &
pid=$!
wait_out 'open http://[^ ]+:[0-9]+/'
port=$(grep -aoE 'open http://[^ ]+:[0-9]+/' "$work/out" | head -1 | sed -E 's|.*:([0-9]+)/$|\1|')
curl -fsS --max-time 10 "http://127.0.0.1:$port/" | grep -q '<title>Vistrel Options Menu</title>' || fail "options page"
curl -fsS --max-time 10 "http://127.0.0.1:$port/kiosk.html" | grep -q '<title>Vistrel Kiosk</title>' || fail "kiosk page"

# Rotation by renaming: entries after the rename go to a new vistrel.log, the renamed
# file keeps what it had. (The log is written every eleven entries.)
lookups() { for q in $(seq "$1"); do curl -fsS --max-time 10 -o /dev/null "http://127.0.0.1:$port/meta.html?q=$q"; done; }
lookups 12
for _ in $(seq 100); do [ -s "$folder/vistrel.log" ] && break; sleep 0.1; done
mv "$folder/vistrel.log" "$folder/vistrel.log.1"
before=$(stat -c %s "$folder/vistrel.log.1")
lookups 12
for _ in $(seq 100); do [ -s "$folder/vistrel.log" ] && break; sleep 0.1; done
grep -q ' requested' "$folder/vistrel.log" || fail "no new vistrel.log after the rename"
[ "$(stat -c %s "$folder/vistrel.log.1")" = "$before" ] || fail "the renamed log was written to"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status after SIGTERM: $(cat "$work/err")"
[ -s "$folder/Vistrel.ini" ] || fail "settings not saved beside the program"
echo "package checked: $(basename "$deb")"
