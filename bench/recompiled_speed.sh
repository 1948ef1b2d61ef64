#!/usr/bin/env bash
# How fast the recompiled title runs: the speed program (guest/speed) as a
# title recompiled with "--prepare" and run headless, against the same C
# built directly for x86-64, built for ARM and run under qemu-arm, and the
# title on the interpreter. Each run is a whole process timed here; the
# ratios are the reference's seconds over the recompiled run's.
#
#   bash bench/recompiled_speed.sh [--small] [BUILD_TREE]
#
# BUILD_TREE defaults to build/release. --small runs the speed-small title
# and its count of rounds, short enough for a sanitizer tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

title=speed
tree="$root/build/release"
for arg in "$@"; do
  case "$arg" in
    --small) title=speed-small ;;
    -*) echo "recompiled_speed: unknown option $arg" >&2; exit 2 ;;
    *) tree=$arg ;;
  esac
done
tree=$(cd "$tree" && pwd)

fennix="$tree/bin/fennix"
dump=$(ls "$tree/guest/$title/$title/$title".{3ds,cxi,cia} 2>/dev/null | head -n 1 || true)
[ -x "$fennix" ] || { echo "recompiled_speed: $fennix is not built" >&2; exit 1; }
[ -n "$dump" ] || { echo "recompiled_speed: the $title title is not built in $tree" >&2; exit 1; }
rounds=$(sed -n 's/.*=[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$root/guest/$title/rounds.c")
source_c="$root/guest/speed/speed.c"
start_s="$root/tests/orvane-cpu/program/program_start.s"
script_ld="$root/tests/orvane-cpu/program/program.ld"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export FENNIX_CLASH_SETTINGS_PATH="$work/settings.toml"
unset DISPLAY WAYLAND_DISPLAY CC

fail() { echo "recompiled_speed: $*" >&2; exit 1; }

# Seconds of one run of the command, by the monotonic clock; its standard
# output in $work/out, its standard error in $work/err.
seconds_of() {
  local started ended
  started=$(date +%s%N)
  "$@" > "$work/out" 2> "$work/err" || return 1
  ended=$(date +%s%N)
  awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

# The best of three runs.
best_of_three() {
  local best="" t
  for _ in 1 2 3; do
    t=$(seconds_of "$@") || return 1
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

# The checksum of a "[guest] speed: checksum 0x…" line in a log.
guest_checksum() { sed -n 's/.*\[guest\] speed: checksum \(0x[0-9A-F]\{8\}\).*/\1/p' "$1" | tail -n 1; }

# A headless run must end with the program's exit, not at its frame count.
check_headless() {
  grep -q "^Exited after " "$work/out" || fail "the $1 run did not exit within its frames: $(head -n 1 "$work/out")"
}

# Far more frames than either run needs: the program exits first, and a run
# that reaches them has failed.
frames=200000

# Direct x86-64: the pipeline's flags, and a small host main.
cat > "$work/host_main.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
unsigned int program_main(unsigned int rounds);
int main(int argc, char **argv) {
    unsigned int rounds = argc > 1 ? (unsigned int)strtoul(argv[1], NULL, 10) : 1;
    printf("0x%08X\n", program_main(rounds));
    return 0;
}
EOF
gcc -O2 -ffp-contract=off -fno-math-errno -o "$work/direct" "$work/host_main.c" "$source_c" \
  || fail "the direct x86-64 build failed"
direct_s=$(best_of_three "$work/direct" "$rounds") || fail "the direct x86-64 run failed"
direct_sum=$(tr -d '\n' < "$work/out")

# qemu-user: the guest flags and the Linux start file.
guest_flags=(-march=armv6k -mfpu=vfp -mfloat-abi=hard -marm -O2 -ffreestanding -nostdlib -fno-builtin)
arm-none-eabi-gcc "${guest_flags[@]}" -T "$script_ld" -Wl,-e,_start -o "$work/speed-qemu" "$start_s" "$source_c" -lgcc \
  || fail "the qemu-user build failed"
qemu_s=$(best_of_three qemu-arm -cpu arm11mpcore "$work/speed-qemu" "$rounds") || fail "the qemu-user run failed"
qemu_sum=$(tr -d '\n' < "$work/out")

# Recompiled: the library goes to D/appdata, the work folder to D/local.
D="$work/D"
mkdir -p "$D"
APPDATA="$D/appdata" LOCALAPPDATA="$D/local" "$fennix" --prepare "$dump" > "$work/prepare.out" 2> "$work/prepare.err" \
  || fail "the recompiled run's --prepare failed: $(tail -n 1 "$work/prepare.err")"
recompiled_s=$(APPDATA="$D/appdata" LOCALAPPDATA="$D/local" best_of_three "$fennix" --headless "$frames" --data "$D" "$dump") \
  || fail "the recompiled run failed: $(tail -n 1 "$work/err")"
check_headless recompiled
recompiled_sum=$(guest_checksum "$D/orvane.log")
# Native only with a share below 1.00%: a report without one ran no library.
share=$(sed -n 's/.* | interpreted \([0-9.]*\)%.*/\1/p' "$work/out" | head -n 1)
[ -n "$share" ] || share=100.00
if awk -v s="$share" 'BEGIN { exit !(s >= 1.00) }'; then
  fail "the recompiled run interpreted ${share}%"
fi
grep -q "running recompiled code from $D/appdata/vantrel/" "$D/orvane.log" \
  || fail "the recompiled run did not load its library"
if grep -q "functions changed since the game was recompiled" "$D/orvane.log"; then
  fail "the recompiled run's library does not match the title's code"
fi

# Interpreter: one run, the longest.
D2="$work/D2"
mkdir -p "$D2"
interpreter_s=$(APPDATA="$D2/appdata" LOCALAPPDATA="$D2/local" seconds_of "$fennix" --headless "$frames" --interpreter --data "$D2" "$dump") \
  || fail "the interpreter run failed: $(tail -n 1 "$work/err")"
check_headless interpreter
interpreter_sum=$(guest_checksum "$D2/orvane.log")

for run in direct qemu recompiled interpreter; do
  sum_var="${run}_sum"
  [ "${!sum_var}" = "$direct_sum" ] || fail "the checksums differ: $run ${!sum_var}, direct x86-64 $direct_sum"
done

printf '%-16s %10s  %s\n' run seconds checksum
printf '%-16s %10s  %s\n' "direct x86-64" "$direct_s" "$direct_sum"
printf '%-16s %10s  %s\n' "qemu-user" "$qemu_s" "$qemu_sum"
printf '%-16s %10s  %s\n' "recompiled" "$recompiled_s" "$recompiled_sum"
printf '%-16s %10s  %s\n' "interpreter" "$interpreter_s" "$interpreter_sum"
echo "(${title}, ${rounds} rounds; the recompiled run interpreted ${share}%)"

# The reference's seconds over the recompiled run's.
ratio() { awk -v r="$1" -v c="$recompiled_s" 'BEGIN { if (c <= 0) c = 0.001; printf "%.2f", r / c }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v >= t) ? "met" : "missed" }'; }

r=$(ratio "$direct_s"); echo "recompiled / direct x86-64: $r (target >= 0.70) $(verdict "$r" 0.70)"
r=$(ratio "$interpreter_s"); echo "recompiled / interpreter: $r (target >= 10.00) $(verdict "$r" 10.00)"
r=$(ratio "$qemu_s"); echo "recompiled / qemu-user: $r (reference, target >= 3.00) $(verdict "$r" 3.00)"
