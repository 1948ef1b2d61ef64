#!/usr/bin/env bash
# Installs what is missing, builds the test tree (AddressSanitizer and UBSan)
# in build/test and runs every test, then prints the wall time of each phase.
#   --tsan [ctest arguments]: builds a ThreadSanitizer tree in build/tsan
#   instead and runs the tests ctest selects with the arguments given
#   ("--tsan -R Room"); not part of CI for its build time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" == "--tsan" ]]; then
  shift
  bash "$root/scripts/configure.sh" "$root/build/tsan" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -fsanitize=thread" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
    -DORVANE_SANITIZE=OFF -DORVANE_REQUIRE_GUEST=ON
  cmake --build "$root/build/tsan" -j"$(nproc)"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  cd "$root/build/tsan"
  ctest --output-on-failure -j"$(nproc)" "$@"
  exit
fi

# Each phase's wall time, printed when the script ends, also after a failure
# (then up to the phase that failed).
phase_times=()
print_phase_times() {
  [ ${#phase_times[@]} -eq 0 ] || echo "test.sh: phase times (wall): $(IFS=,; echo "${phase_times[*]}" | sed 's/,/, /g')"
}
trap print_phase_times EXIT
timed() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  local took=$((SECONDS - start))
  phase_times+=("$name $((took / 60))m$(printf %02d $((took % 60)))s")
  return $status
}

timed setup bash "$root/scripts/setup.sh"
# -g1 keeps the line tables the sanitizers' stack traces are read from, but
# not the variables' locations: a third less compile time and a quarter of
# the objects' size. lld links the large sanitizer programs in a fraction
# of the default linker's time.
linker=-fuse-ld=lld
timed configure bash "$root/scripts/configure.sh" "$root/build/test" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_EXE_LINKER_FLAGS="$linker" -DCMAKE_SHARED_LINKER_FLAGS="$linker" -DCMAKE_MODULE_LINKER_FLAGS="$linker" \
  -DORVANE_SANITIZE=ON -DORVANE_REQUIRE_GUEST=ON
timed build cmake --build "$root/build/test" -j"$(nproc)"
export ASAN_OPTIONS=allow_user_segv_handler=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$root/build/test"
timed ctest ctest --output-on-failure -j"$(nproc)"
