#!/usr/bin/env bash
# Runs the software rasterizer's scene benchmark from the release tree and,
# when it was built, the same scene through llvmpipe (LP_NUM_THREADS = 1, 2,
# 4 and 8, each in its own process). Prints one line per thread count: our
# Mpx/s, llvmpipe's, the ratio ours/llvmpipe, and both speed-ups over one
# thread. Usage: raster_bench.sh [release tree folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-$root/build/release}
find_program() { find "$tree" -name "$1" -type f -perm -u+x 2>/dev/null | head -n 1; }
ours=$(find_program raster_scene)
if [ -z "$ours" ]; then
  echo "raster_bench: no raster_scene under $tree (build the release tree first)" >&2
  exit 1
fi
reference=$(find_program raster_reference)
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT

# "threads Mpx/s" per row of ours.
"$ours" --benchmark_format=csv 2>/dev/null | awk -F, '
  /^name,/ { for (i = 1; i <= NF; ++i) { gsub(/"/, "", $i); column[$i] = i }; next }
  /^"raster_scene\/[0-9]+/ { split($1, name, "/"); sub(/".*/, "", name[2]); print name[2], $column["pixels"] / 1e6 }
' >"$rows"

while read -r threads mpx; do
  if [ -n "$reference" ]; then
    theirs=$(LP_NUM_THREADS=$threads "$reference")
  else
    theirs=""
  fi
  echo "$threads $mpx $theirs"
done <"$rows" | awk '
  NR == 1 { ours1 = $2; theirs1 = $3 }
  {
    if (NF >= 3) {
      printf "%d threads: ours %.1f Mpx/s, llvmpipe %.1f Mpx/s, ours/llvmpipe %.2f, speed-up ours %.2fx, llvmpipe %.2fx\n",
        $1, $2, $3, $2 / $3, $2 / ours1, $3 / theirs1
    } else {
      printf "%d threads: ours %.1f Mpx/s, speed-up %.2fx\n", $1, $2, $2 / ours1
    }
  }
  END { if (NF < 3) print "the llvmpipe reference is missing (raster_reference is built only where OSMesa is installed)" }'
