#!/usr/bin/env bash
# The image response stream against vipsthumbnail and ImageMagick on the same photo,
# in one run: median wall time of repeated runs, and peak memory of one run each.
# Usage: bench/run.sh [photo.jpg]   (default: the largest wallpaper Debian ships)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh libbenchmark-dev libvips-tools imagemagick time plasma-workspace-wallpapers
bash scripts/build.sh >/dev/null

photo="${1:-$(find /usr/share/wallpapers -iname '*.jpg' -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)}"
echo "photo: $photo ($(identify -format '%wx%h' "$photo"), $(stat -c %s "$photo") bytes)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=15

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
wall_ms() {  # command... -> median milliseconds over $runs runs
  for _ in $(seq "$runs"); do
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
    echo $(( (e - s) / 1000000 ))
  done | median
}
peak_kb() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }

bin=build/bin/bench_imagestream
echo
echo "in-process medians (Google Benchmark, $runs repetitions):"
"$bin" --photo="$photo" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_filter='BM_Stream' 2>/dev/null | grep -E 'median'

printf '\n%-44s %12s %14s\n' "whole process, resize to height 900" "median ms" "peak RSS KiB"
printf '%-44s %12s %14s\n' "Vistrel stream (bench_imagestream --once)" \
  "$(wall_ms "$bin" --photo="$photo" --once=resize)" "$(peak_kb "$bin" --photo="$photo" --once=resize)"
printf '%-44s %12s %14s\n' "vipsthumbnail --size x900" \
  "$(wall_ms vipsthumbnail "$photo" --size x900 -o "$work/v.jpg[Q=80]")" \
  "$(peak_kb vipsthumbnail "$photo" --size x900 -o "$work/v.jpg[Q=80]")"
printf '%-44s %12s %14s\n' "convert -resize x900 -quality 80" \
  "$(wall_ms convert "$photo" -resize x900 -quality 80 "$work/c.jpg")" \
  "$(peak_kb convert "$photo" -resize x900 -quality 80 "$work/c.jpg")"
printf '%-44s %12s %14s\n' "Vistrel stream, no resize" \
  "$(wall_ms "$bin" --photo="$photo" --once=plain)" "$(peak_kb "$bin" --photo="$photo" --once=plain)"
