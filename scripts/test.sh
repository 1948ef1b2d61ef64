#!/usr/bin/env bash
# Installs what is missing, builds the test tree (AddressSanitizer and UBSan)
# in build/test and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/configure.sh" "$root/build/test" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DORVANE_SANITIZE=ON -DORVANE_REQUIRE_GUEST=ON
cmake --build "$root/build/test" -j"$(nproc)"
export ASAN_OPTIONS=allow_user_segv_handler=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$root/build/test"
ctest --output-on-failure -j"$(nproc)"
