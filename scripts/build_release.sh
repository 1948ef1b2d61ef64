#!/usr/bin/env bash
# Installs what is missing and builds the release tree in build/release.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree="$root/build/release"
bash "$root/scripts/configure.sh" "$tree" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DORVANE_TESTS=OFF -DORVANE_REQUIRE_GUEST=ON
cmake --build "$tree" -j"$(nproc)"
