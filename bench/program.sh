# Sourced by the benchmarks: the real program without a display, driven through a
# pipe, from a program folder of its own under $work (which the caller made).
# Defines prog, pid and port; the caller's cleanup kills "$pid" if it is still set.
prog="$work/program"
mkdir -p "$prog"
for f in vistrel images.empty.sqlite3 2leftarrow.png 2rightarrow.png logo.jpg; do cp "build/bin/$f" "$prog/"; done

# Starts the program on a catalogue of one folder, listening on a port the system
# picks; with a third argument, under that limit of open descriptors.
start_program() {  # folder resize(on/off) [descriptor limit]
  rm -rf "$prog"/*.sqlite3 "$prog/Vistrel.ini" "$prog/imagesinx.dat" "$prog/vistrel.log" "$work/in"
  cp build/bin/images.empty.sqlite3 "$prog/"
  mkfifo "$work/in"
  (
    [ -n "${3:-}" ] && ulimit -n "$3"
    exec env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$prog/vistrel" --port 0
  ) <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  exec 3>"$work/in"
  wait_out "# of Images: "
  printf '%s\n' stop "set EditPort 0" "set edtMyIP 127.0.0.1" "set edtImagesPath $1" "set cbResize $2" \
    "set edtResizeHeight 900" scan >&3
  wait_out "Scan button: Scan"
  printf '%s\n' random start show >&3
  wait_out "Listener: active on port "
  port=$(grep -ao 'Listener: active on port [0-9]*' "$work/out" | tail -1 | grep -o '[0-9]*$')
}
wait_out() {
  for _ in $(seq 600); do grep -qaF -- "$1" "$work/out" && return 0; sleep 0.05; done
  echo "the program did not show '$1'" >&2; exit 1
}
stop_program() {
  printf 'quit\n' >&3 || true
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  pid=""
}
url() { echo "http://127.0.0.1:$port/$1"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
