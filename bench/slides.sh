#!/usr/bin/env bash
# Slide images over HTTP from the real program (no display, driven through a pipe),
# side by side in one run with the peer tools on the same photos:
#   1. overlay + image of a slide not rendered ahead, resize on (height 900), against
#      `vipsthumbnail --size x900` (process start included);
#   2. the same with resize off, against `djpeg | cjpeg -quality 80` (the decode and
#      encode floor);
#   3. the image of the next slide after its overlay while the show runs (previous
#      slide shown 2 s);
#   4. two clients against one, on different photos;
#   5. peak resident memory under 32 concurrent requests for 32 distinct photos,
#      resize on and off, and for a JPEG whose frame claims 20000x20000 pixels.
# The photos: the largest wallpaper Debian ships, scaled to 5640x3172 (18 MP) and
# saved at quality 92 once baseline and once progressive.
# Usage: bench/slides.sh [RUNS]   (default 9 runs a median)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-9}"
bash scripts/install.sh libvips-tools libjpeg-turbo-progs imagemagick plasma-workspace-wallpapers curl
bash scripts/build.sh vistrel >/dev/null

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source_photo=$(find /usr/share/wallpapers -iname '*.jpg' -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
mkdir -p "$work/baseline" "$work/progressive" "$work/huge"
convert "$source_photo" -resize '5640x3172!' -quality 92 -interlace none "$work/base.jpg"
convert "$work/base.jpg" -quality 92 -interlace JPEG "$work/prog.jpg"
# Distinct files (the program renders by path), the same pixels.
for i in $(seq -w 1 33); do
  cp "$work/base.jpg" "$work/baseline/p$i.jpg"
  cp "$work/prog.jpg" "$work/progressive/p$i.jpg"
done
# A frame header that claims 20000x20000 pixels in front of a small picture.
convert -size 64x48 gradient: -quality 90 "$work/small.jpg"
sof=$(LC_ALL=C grep -obUaP '\xFF\xC0' "$work/small.jpg" | head -1 | cut -d: -f1)
cp "$work/small.jpg" "$work/huge/big.jpg"
printf '\x4e\x20\x4e\x20' | dd of="$work/huge/big.jpg" bs=1 seek=$((sof + 5)) conv=notrunc status=none
for i in $(seq 1 4); do cp "$work/small.jpg" "$work/huge/ok$i.jpg"; done

source bench/program.sh
now_us() { echo $(( $(date +%s%N) / 1000 )); }
# Overlay, then at once the image, in one client: microseconds from the overlay
# request until the image is in (the client's own start-up not counted).
slide_us() {  # q
  curl -s -w '%{time_total}\n' -o /dev/null "$(url "meta.html?q=$1")" -o /dev/null "$(url "image.jpg?q=$1")" |
    awk '{ t += $1 } END { printf "%d\n", t * 1000000 }'
}
process_us() {
  local s e
  s=$(now_us); "$@" >/dev/null 2>&1; e=$(now_us)
  echo $((e - s))
}
peak_kb() { grep VmHWM "/proc/$pid/status" | awk '{print $2}'; }

echo "photo: $source_photo scaled to 5640x3172 (18 MP), quality 92; $(nproc) cores; medians of $runs"
for kind in baseline progressive; do
  photo="$work/$kind/p01.jpg"
  echo
  echo "== $kind ($(stat -c %s "$photo") bytes)"
  for mode in on off; do
    start_program "$work/$kind" "$mode"
    # Slides 1.. are distinct files not yet rendered; slide 0 warms up.
    slide_us 0 >/dev/null
    ours=$(for q in $(seq 1 "$runs"); do slide_us $((q * 3)); done | median)
    if [ "$mode" = on ]; then
      peer=$(for _ in $(seq "$runs"); do process_us vipsthumbnail "$photo" --size x900 -o "$work/v.jpg[Q=80]"; done | median)
      name="vipsthumbnail --size x900"
    else
      peer=$(for _ in $(seq "$runs"); do process_us sh -c "djpeg '$photo' | cjpeg -quality 80 > '$work/d.jpg'"; done | median)
      name="djpeg | cjpeg -quality 80"
    fi
    printf 'resize %-3s overlay+image %8d us   %-28s %8d us   ratio %s\n' "$mode" "$ours" "$name" "$peer" "$(ratio "$ours" "$peer")"

    if [ "$mode" = on ]; then
      # The show running: overlay and image of slide q, 2 s on screen, then the next.
      next=$(for q in $(seq 1 "$runs"); do
        base=$((100 + q * 5))
        curl -s -o /dev/null "$(url "meta.html?q=$base")"
        curl -s -o /dev/null "$(url "image.jpg?q=$base")"
        sleep 2
        slide_us $((base + 1))
      done | median)
      printf '           next slide: image in %d us after its overlay request\n' "$next"

      stop_program
      # One client against two, each through its own photos, fresh programs (nothing
      # rendered yet); every overlay also renders the next slide ahead.
      one() { for q in $(seq "$1" 2 $(("$1" + 2 * 5))); do slide_us "$q" >/dev/null; done; }
      start_program "$work/$kind" "$mode"
      s=$(now_us); one 1; single=$(( $(now_us) - s ))
      stop_program
      start_program "$work/$kind" "$mode"
      s=$(now_us); one 1 & first=$!; one 13 & second=$!; wait "$first" "$second"; double=$(( $(now_us) - s ))
      printf '           6 slides: one client %d us; two clients, 6 each: %d us; throughput x%s\n' \
        "$single" "$double" "$(awk -v a="$single" -v b="$double" 'BEGIN { printf "%.2f", 2 * a / b }')"
    fi
    stop_program

    # Peak memory: a fresh program, 32 overlays, then 32 image requests at once.
    start_program "$work/$kind" "$mode"
    before=$(peak_kb)
    for q in $(seq 1 32); do curl -s -o /dev/null "$(url "meta.html?q=$q")"; done
    clients=()
    for q in $(seq 1 32); do curl -s -o "$work/r$q.jpg" "$(url "image.jpg?q=$q")" & clients+=($!); done
    wait "${clients[@]}"
    printf '           32 concurrent requests, resize %s: peak RSS %d MiB (at start %d MiB)\n' \
      "$mode" $(( $(peak_kb) / 1024 )) $(( before / 1024 ))
    stop_program
  done
done

echo
start_program "$work/huge" on
for q in 0 1 2 3 4; do curl -s -o /dev/null "$(url "meta.html?q=$q")"; done
s=$(now_us)
for q in 0 1 2 3 4; do curl -s -o /dev/null --max-time 20 "$(url "image.jpg?q=$q")"; done
printf 'frame claiming 20000x20000 among 4 small ones: 5 images in %d us, peak RSS %d MiB, still serving: %s\n' \
  $(( $(now_us) - s )) $(( $(peak_kb) / 1024 )) "$(curl -s -o /dev/null -w '%{http_code}' "$(url "")")"
stop_program
grep -a "Not decoded" "$prog/vistrel.log" | head -1 || true
